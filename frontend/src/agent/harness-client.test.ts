import { afterEach, describe, expect, it } from "vitest";
import { setBridge } from "@/lib/bridge";
import type { ModelMessage, RunResult } from "./records";
import { promptOf, runHarness } from "./harness-client";
import { runAgent } from "./run-agent";
import { deferred, FakeServices } from "./test-services";

afterEach(() => setBridge(null));

const line = (o: object) => JSON.stringify(o);
const opencodeText = (id: string, text: string) => line({ type: "text", sessionID: "ses_new", part: { id, type: "text", text } });

/** A backend whose Harness.Run prints the given lines as soon as it is called. */
function harnessBackend(lines: string[], outcome: () => Promise<string> = async () => "") {
  const services = new FakeServices().install();
  services.handle("Harness.Run", (_provider: string, _prompt: string, _session: string, runId: string) => {
    for (const l of lines) services.emit(`harness:${runId}`, l);
    return outcome();
  });
  return services;
}

describe("runHarness", () => {
  it("subscribes before starting, decodes each line into an update, and appends the answer", async () => {
    const services = harnessBackend([opencodeText("p1", "Hello"), "not json", opencodeText("p1", "Hello there.")]);
    const updates: RunResult[] = [];
    const history: ModelMessage[] = [
      { role: "user", content: "earlier" },
      { role: "assistant", content: "ok" },
      { role: "user", content: "Say hello" },
    ];
    const result = await runHarness("opencode", history, undefined, (progress) => updates.push(progress()));

    const [[provider, prompt, session, runId]] = services.argsOf("Harness.Run");
    expect([provider, prompt, session]).toEqual(["opencode", "Say hello", ""]);
    expect(runId).toMatch(/^[0-9a-f-]{36}$/);
    expect(updates.map((u) => u.text)).toEqual(["Hello", "Hello there."]);
    expect(updates.every((u) => u.messages === history)).toBe(true);
    expect(result.text).toBe("Hello there.");
    expect(result.harnessSessionId).toBe("ses_new");
    expect(result.messages).toEqual([...history, { role: "assistant", content: "Hello there." }]);
    expect(services.log.indexOf(`on harness:${runId}`)).toBeLessThan(services.log.indexOf("call Harness.Run"));
    expect(services.subscriberCount(`harness:${runId}`)).toBe(0);
  });

  it("passes the previous session id on and keeps it when the program reports none", async () => {
    const services = harnessBackend([line({ type: "result", result: "Resumed." })]);
    const result = await runHarness("claude-code", [{ role: "user", content: "go on" }], "s-41");
    expect(services.argsOf("Harness.Run")[0][2]).toBe("s-41");
    expect(result.harnessSessionId).toBe("s-41");
  });

  it("each update carries its own copies of the steps", async () => {
    const use = { type: "assistant", message: { content: [{ type: "tool_use", id: "t1", name: "getCwd", input: {} }] } };
    const done = { type: "user", message: { content: [{ type: "tool_result", tool_use_id: "t1", content: "/srv" }] } };
    harnessBackend([line(use), line(done)]);
    const updates: RunResult[] = [];
    await runHarness("claude-code", [{ role: "user", content: "where" }], undefined, (progress) => updates.push(progress()));
    expect(updates[0].steps[0].state).toBe("input-available");
    expect(updates[1].steps[0].state).toBe("output-available");
    expect(updates[0].steps[0]).not.toBe(updates[1].steps[0]);
  });

  it.each<[string, ModelMessage[], string]>([
    ["text content as is", [{ role: "user", content: "deploy it" }], "deploy it"],
    ["other content as JSON", [{ role: "user", content: [{ type: "text", text: "hi" }] }], '[{"type":"text","text":"hi"}]'],
    ["an empty history as an empty JSON string", [], '""'],
  ])("the prompt: %s", (_name, messages, want) => {
    expect(promptOf(messages)).toBe(want);
  });

  it("a failing run is thrown unchanged after the updates it made", async () => {
    harnessBackend([opencodeText("p", "partial")], async () => {
      throw new Error('harness "opencode": opencode is not installed');
    });
    const updates: RunResult[] = [];
    await expect(runHarness("opencode", [{ role: "user", content: "x" }], undefined, (progress) => updates.push(progress()))).rejects.toThrow(
      'harness "opencode": opencode is not installed',
    );
    expect(updates.map((u) => u.text)).toEqual(["partial"]);
  });

  it("abort cancels the run id and returns the partial result with the given history", async () => {
    const finished = deferred<string>();
    const services = harnessBackend([opencodeText("p", "Working on it")], () => finished.promise);
    services.handle("Tool.Cancel", () => finished.reject(new Error("harness run cancelled")));
    const abort = new AbortController();
    const history: ModelMessage[] = [{ role: "user", content: "long job" }];
    const pending = runHarness("opencode", history, undefined, undefined, abort.signal);
    await new Promise((r) => setTimeout(r, 0));
    abort.abort();
    const result = await pending;

    const runId = services.argsOf("Harness.Run")[0][3];
    expect(services.argsOf("Tool.Cancel")).toEqual([[runId]]);
    expect(result.text).toBe("Working on it");
    expect(result.messages).toBe(history);
  });

  it("a cancel that reached the application before the run was registered is sent again", async () => {
    const finished = deferred<string>();
    let runId = "";
    const services = new FakeServices().install();
    services.handle("Harness.Run", (_p: string, _q: string, _s: string, id: string) => {
      runId = id;
      return finished.promise;
    });
    let registered = false;
    services.handle("Tool.Cancel", () => {
      if (registered) finished.reject(new Error("harness run cancelled"));
    });
    const abort = new AbortController();
    const pending = runHarness("opencode", [{ role: "user", content: "x" }], undefined, undefined, abort.signal);
    await new Promise((r) => setTimeout(r, 0));
    abort.abort(); // lost: the run is not registered yet
    await new Promise((r) => setTimeout(r, 0));
    registered = true;
    services.emit(`harness:${runId}`, opencodeText("p", "started"));
    services.emit(`harness:${runId}`, opencodeText("p", "started, still"));
    await pending;
    expect(services.argsOf("Tool.Cancel")).toEqual([[runId], [runId]]);
  });

  it("a run aborted before it started is not started", async () => {
    const services = harnessBackend([]);
    const abort = new AbortController();
    abort.abort();
    const result = await runHarness("cursor", [{ role: "user", content: "x" }], "s", undefined, abort.signal);
    expect(services.argsOf("Harness.Run")).toEqual([]);
    expect(result).toMatchObject({ text: "", harnessSessionId: "s" });
  });
});

describe("runAgent with a harness provider", () => {
  it("hands the turn to the harness with the session id and leaves run secrets alone", async () => {
    const services = harnessBackend([line({ type: "result", result: "done", session_id: "s-2" })]);
    services.handle("Settings.Get", () => ({ provider: "claude-code", model: "", agentModels: null, servers: null }));
    const result = await runAgent([{ role: "user", content: "status?" }], undefined, undefined, "s-1");
    expect(services.argsOf("Harness.Run")[0].slice(0, 3)).toEqual(["claude-code", "status?", "s-1"]);
    expect(services.argsOf("Tool.ClearRunSecrets")).toEqual([]);
    expect(result.harnessSessionId).toBe("s-2");
  });
});
