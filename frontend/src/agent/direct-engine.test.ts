// @vitest-environment node
// The direct engine against a scripted chat-completions server on loopback; the bound services
// are faked at the bridge.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setBridge } from "@/lib/bridge";
import { DEFAULT_MODEL, MissingApiKeyError, type DirectEngineOptions } from "./direct-engine";
import { serveDirectTurn, type Port, type WorkerLike } from "./direct-thread";
import { startOpenRouterStub, type OpenRouterStub, type Script } from "./openrouter-stub.mjs";
import type { ModelMessage, RunResult } from "./records";
import { runAgent } from "./run-agent";
import { systemPrompt } from "./system-prompt";
import { deferred, FakeServices } from "./test-services";
import { toolNames } from "./tools";

let stub: OpenRouterStub | null = null;
afterEach(async () => {
  await stub?.close();
  stub = null;
  setBridge(null);
});

const KEY = "sk-or-v1-0123456789abcdef";

/** A worker whose other end runs in this thread, over a real message channel. */
function channelWorker(): WorkerLike {
  const { port1, port2 } = new MessageChannel();
  serveDirectTurn(port2 as unknown as Port);
  const page = port1 as unknown as Port;
  return {
    postMessage: (message) => page.postMessage(message),
    get onmessage() {
      return page.onmessage;
    },
    set onmessage(handler) {
      page.onmessage = handler;
    },
    onerror: null,
    terminate() {
      port1.close();
      port2.close();
    },
  };
}

// Every case runs with the turn streamed in the page and in a worker.
const threads: Array<[string, NonNullable<DirectEngineOptions["worker"]>]> = [
  ["in the page", () => null],
  ["in a worker", channelWorker],
];
let worker: DirectEngineOptions["worker"];

/** The services a direct turn needs before its first request, plus the test's own. */
function services(extra: Record<string, (...args: any[]) => unknown> = {}) {
  return new FakeServices({
    "Settings.Get": () => ({ provider: "openrouter", model: "", agentModels: null, servers: null, hideToolCalls: false }),
    "Settings.GetAPIKey": () => KEY,
    "Tool.ClearRunSecrets": () => null,
    "Skills.Catalog": () => "",
    ...extra,
  }).install();
}

async function turn(script: Script, prompt = "How are my servers?", signal?: AbortSignal) {
  stub = await startOpenRouterStub(script);
  const updates: RunResult[] = [];
  const input: ModelMessage[] = [{ role: "user", content: prompt }];
  const result = await runAgent(input, (progress) => updates.push(progress()), signal, undefined, { baseURL: stub.baseURL, worker });
  return { result, updates, input, requests: stub.requests };
}

const ssh = (id: string, command: string) => ({
  id,
  name: "sshRun",
  args: JSON.stringify({ sessionId: "deploy@10.0.0.5:22", command }),
});

// Real HTTP and the whole client stack: generous limits for a busy machine, not speed checks.
describe.each(threads)("direct engine, %s", { timeout: 20_000 }, (_name, thread) => {
  beforeEach(() => {
    worker = thread;
  });

  it("runs a response's two sshRun calls together once it has streamed, and calls the model again with both results", async () => {
    const started: Array<{ command: string; runId: string; responseDone: boolean }> = [];
    const bothStarted = deferred();
    let settled = 0;
    let firstResponseDone = false;
    const fake = services({
      "SSH.RunRemote": async (_session: string, command: string, runId: string) => {
        started.push({ command, runId, responseDone: firstResponseDone });
        if (started.length === 2) bothStarted.resolve();
        // Neither finishes before the other has started: one at a time would hang here.
        await Promise.race([
          bothStarted.promise,
          new Promise((_, reject) => setTimeout(() => reject(new Error("ran one command at a time")), 2000)),
        ]);
        await new Promise((r) => setTimeout(r, command === "uptime" ? 30 : 5));
        settled++;
        return command === "uptime" ? " 10:02:11 up 3 days" : "/dev/sda1  40G  31G  9G  78% /";
      },
    });
    let settledAtSecondCall = -1;
    const { result, updates, input, requests } = await turn((_req, n) => {
      if (n === 0) {
        return {
          reasoning: "Check load and disk.",
          text: "Checking both.",
          toolCalls: [ssh("call_a", "uptime"), ssh("call_b", "df -h /")],
          gapMs: 5,
          beforeFinish: () => (firstResponseDone = true),
        };
      }
      settledAtSecondCall = settled;
      return { text: " Both look fine." };
    });

    // Secrets of the previous turn are gone before anything reaches the model.
    expect(fake.log.indexOf("call Tool.ClearRunSecrets")).toBeLessThan(fake.log.indexOf("call Settings.GetAPIKey"));

    const first = requests[0];
    expect(first.headers.authorization).toBe(`Bearer ${KEY}`);
    expect(first.body.model).toBe(DEFAULT_MODEL);
    expect(first.body.stream).toBe(true);
    expect(first.body.messages).toEqual([
      { role: "system", content: [{ type: "text", text: systemPrompt("") }] },
      { role: "user", content: "How are my servers?" },
    ]);
    expect(first.body.tools.map((t: any) => t.function.name)).toEqual(toolNames);
    expect(first.body.tools[0].function.parameters).toMatchObject({ type: "object" });
    for (const unset of ["temperature", "max_tokens", "reasoning", "usage", "provider"]) {
      expect(first.body).not.toHaveProperty(unset);
    }

    expect(started.map((s) => s.command)).toEqual(["uptime", "df -h /"]);
    expect(started.every((s) => s.responseDone)).toBe(true);
    expect(new Set(started.map((s) => s.runId)).size).toBe(2);
    expect(requests).toHaveLength(2);
    expect(settledAtSecondCall).toBe(2);
    const toolMessages = requests[1].body.messages.filter((m: any) => m.role === "tool");
    expect(toolMessages.map((m: any) => m.tool_call_id)).toEqual(["call_a", "call_b"]);

    const firstStep = updates.find((u) => u.steps.length > 0)!;
    expect(firstStep.steps[0]).toEqual({
      id: "call_a",
      toolName: "sshRun",
      input: { sessionId: "deploy@10.0.0.5:22", command: "uptime" },
      state: "input-available",
    });
    expect(updates.every((u) => u.messages === input)).toBe(true);
    expect(updates.at(-1)!.steps).not.toBe(result.steps);

    expect(result.text).toBe("Checking both. Both look fine.");
    expect(result.reasoning).toBe("Check load and disk.");
    expect(result.steps.map((s) => [s.id, s.state, s.output])).toEqual([
      ["call_a", "output-available", " 10:02:11 up 3 days"],
      ["call_b", "output-available", "/dev/sda1  40G  31G  9G  78% /"],
    ]);
    expect(result.harnessSessionId).toBeUndefined();
    expect(result.messages.slice(0, 1)).toEqual(input);
    expect(result.messages.map((m) => m.role)).toEqual(["user", "assistant", "tool", "assistant"]);

    // The history it returns is accepted again, after a trip through the saved JSON.
    stub!.requests.length = 0;
    const history = [...JSON.parse(JSON.stringify(result.messages)), { role: "user", content: "Thanks" }];
    await runAgent(history, undefined, undefined, undefined, { baseURL: stub!.baseURL, worker });
    const resent = stub!.requests[0].body.messages;
    expect(resent.map((m: any) => m.role)).toEqual(["system", "user", "assistant", "tool", "tool", "assistant", "user"]);
    expect(resent[2].tool_calls.map((c: any) => c.function.name)).toEqual(["sshRun", "sshRun"]);
  });

  it("a tool that fails, a tool not offered and arguments that do not parse become error results; the turn goes on", async () => {
    const fake = services({
      "Tool.ShellAccess": () => {
        throw new Error("the user declined the command");
      },
    });
    const { result, requests } = await turn((_req, n) =>
      n === 0
        ? {
            toolCalls: [
              { id: "c1", name: "shellAccess", args: JSON.stringify({ script: "cat /etc/shadow" }) },
              { id: "c2", name: "deleteEverything", args: "{}" },
              { id: "c3", name: "sshRun", args: '{"sessionId": "deploy@10.0.0.5:22", "command": ' },
            ],
          }
        : { text: "The command was declined." },
    );
    expect(result.steps.map((s) => [s.id, s.state])).toEqual([
      ["c1", "output-error"],
      ["c2", "output-error"],
      ["c3", "output-error"],
    ]);
    expect(result.steps[0].errorText).toBe("the user declined the command");
    expect(result.steps[1].errorText).toMatch(/deleteEverything/);
    expect(fake.argsOf("SSH.RunRemote")).toEqual([]);
    expect(requests).toHaveLength(2);
    const toolResults = requests[1].body.messages.filter((m: any) => m.role === "tool");
    expect(toolResults.map((m: any) => m.tool_call_id)).toEqual(["c1", "c2", "c3"]);
    expect(toolResults[0].content).toContain("the user declined the command");
    expect(result.text).toBe("The command was declined.");
  });

  it("ends the turn normally after the 15th model call", async () => {
    services({ "Tool.GetCwd": () => "/home/dev/app" });
    const { result, requests } = await turn((_req, n) => ({ toolCalls: [{ id: `call_${n}`, name: "getCwd", args: "" }] }));
    expect(requests).toHaveLength(15);
    expect(result.steps).toHaveLength(15);
    expect(result.steps[14]).toMatchObject({ state: "output-available", output: { path: "/home/dev/app" } });
    expect(result.text).toBe("");
    expect(result.messages).toHaveLength(1 + 15 * 2);
  });

  it("abort during a long command cancels its run id and returns at once with the given history", async () => {
    const abort = new AbortController();
    const fake = services({
      // Holds on even after the cancel, like a command still waiting for its approval.
      "Tool.ShellAccess": () => new Promise(() => {}),
      "Tool.Cancel": () => null,
    });
    fake.handle("Tool.ShellAccess", () => {
      setTimeout(() => abort.abort(), 10);
      return new Promise(() => {});
    });
    const { result, input, requests } = await turn(
      () => ({ text: "Starting the backup.", toolCalls: [{ id: "long", name: "shellAccess", args: '{"script":"sleep 600"}' }] }),
      "Back up the database",
      abort.signal,
    );
    const [[, runId]] = fake.argsOf("Tool.ShellAccess");
    expect(fake.argsOf("Tool.Cancel")).toEqual([[runId]]);
    expect(result.messages).toEqual(input);
    expect(result.text).toBe("Starting the backup.");
    expect(result.steps).toEqual([
      { id: "long", toolName: "shellAccess", input: { script: "sleep 600" }, state: "input-available" },
    ]);
    expect(requests).toHaveLength(1);
  });

  it("without a key it fails after clearing run secrets and before any request", async () => {
    const fake = services({ "Settings.GetAPIKey": () => "" });
    const attempt = turn(() => ({ text: "never" }));
    await expect(attempt).rejects.toBeInstanceOf(MissingApiKeyError);
    await expect(attempt).rejects.toThrow("No OpenRouter API key set. Add one in Settings.");
    expect(fake.argsOf("Tool.ClearRunSecrets")).toHaveLength(1);
    expect(stub!.requests).toHaveLength(0);
  });

  it("an error the API reports is thrown", async () => {
    services();
    await expect(turn(() => ({ status: 401, error: "User not found." }))).rejects.toThrow("User not found.");
  });
});

describe("direct engine's worker", { timeout: 20_000 }, () => {
  it("a worker that cannot load leaves the turn to the page; one that dies mid-turn fails it", async () => {
    services();
    const unloadable = (): WorkerLike => {
      const w: WorkerLike = {
        postMessage: () => {},
        onmessage: null,
        onerror: null,
        terminate: () => {},
      };
      setTimeout(() => w.onerror?.({ message: "", preventDefault() {} } as ErrorEvent));
      return w;
    };
    worker = unloadable;
    const { result } = await turn(() => ({ text: "Ran in the page." }));
    expect(result.text).toBe("Ran in the page.");

    const dying = (): WorkerLike => {
      const w = channelWorker();
      setTimeout(() => w.onerror?.({ message: "out of memory", preventDefault() {} } as ErrorEvent), 50);
      return w;
    };
    worker = dying;
    await expect(turn(() => ({ text: "slow", gapMs: 200 }))).rejects.toThrow("The agent stopped unexpectedly: out of memory.");
  });
});
