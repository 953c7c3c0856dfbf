import { toast } from "sonner";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AgentRunStore } from "@/agent/run-store";
import { deferred, FakeServices } from "@/agent/test-services";
import { setBridge } from "@/lib/bridge";
import { resetNotificationsForTest } from "@/lib/notices";
import { SESSIONS_CHANGED } from "@/lib/services";
import { ConversationController, type Address } from "./controller";
import { NEW_CONVERSATION, TranscriptStore } from "./transcript-store";
import { turnsToText, type Turn } from "./turn";

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const opencodeText = (text: string, session = "ses_1") =>
  JSON.stringify({ type: "text", sessionID: session, part: { id: "p1", type: "text", text } });

let notifications: Array<[string, string]>;
let sessionsChanged: number;
const countSessionsChanged = () => sessionsChanged++;

beforeEach(() => {
  notifications = [];
  sessionsChanged = 0;
  window.addEventListener(SESSIONS_CHANGED, countSessionsChanged);
  // The window is in the background and notifications are allowed.
  vi.spyOn(document, "hasFocus").mockReturnValue(false);
  vi.stubGlobal(
    "Notification",
    class {
      static permission = "granted";
      static requestPermission = async () => "granted";
      constructor(title: string, options: { body: string }) {
        notifications.push([title, options.body]);
      }
    },
  );
  resetNotificationsForTest();
  vi.spyOn(toast, "error");
});

afterEach(() => {
  window.removeEventListener(SESSIONS_CHANGED, countSessionsChanged);
  vi.unstubAllGlobals();
  setBridge(null);
});

/** The address bar: replacing the session makes the view choose again, as the hook does. */
function fakeAddress(initial: string | null = null) {
  const a = {
    current: initial,
    replaced: [] as string[],
    controller: null as ConversationController | null,
    session: () => a.current,
    replaceSession(id: string) {
      a.replaced.push(id);
      a.current = id;
      queueMicrotask(() => void a.controller?.choose(id));
    },
    async go(session: string | null) {
      a.current = session;
      await a.controller!.choose(session);
    },
  };
  return a;
}

/**
 * A conversation with the harness provider "opencode": Harness.Run calls `harness(runId, emit)`
 * and its outcome is the run's.
 */
function setUp(options: {
  provider?: string;
  harness?: (emit: (line: string) => void, runId: string, prompt: string) => Promise<unknown> | unknown;
  address?: string | null;
  stored?: Record<string, { id: string; name: string; messages: string }>;
} = {}) {
  const services = new FakeServices({
    "Settings.Get": () => ({ provider: options.provider ?? "opencode", model: "", agentModels: null, servers: null }),
    "Sessions.Save": () => null,
    "Sessions.Get": (id: string) => options.stored?.[id] ?? { id: "", name: "", messages: "", updated: 0 },
    "App.LogError": () => null,
    "Tool.Cancel": () => null,
    "Harness.Run": (_provider: string, prompt: string, _session: string, runId: string) =>
      options.harness?.((line) => services.emit(`harness:${runId}`, line), runId, prompt),
  }).install();
  const address = fakeAddress(options.address ?? null);
  const transcripts = new TranscriptStore();
  const runs = new AgentRunStore();
  const controller = new ConversationController(address as Address, transcripts, runs);
  address.controller = controller;
  const saves = () => services.argsOf("Sessions.Save") as Array<[string, string, string]>;
  const savedTurns = (i: number): Turn[] => JSON.parse(saves()[i][2]);
  return { services, address, transcripts, runs, controller, saves, savedTurns };
}

describe("running a turn", () => {
  it("a first prompt gives the conversation an id in the address, saves it at start and end, and streams at most every 60 ms", async () => {
    const done = deferred();
    let emit!: (line: string) => void;
    const { controller, address, saves, savedTurns, transcripts, runs } = setUp({
      harness: (e) => {
        emit = e;
        return done.promise;
      },
    });
    const running = controller.run("Check disk space on web-1");
    await sleep(0);

    const id = controller.currentId!;
    expect(id).toMatch(UUID);
    expect(address.replaced).toEqual([id]);
    expect(controller.isLoading).toBe(true);
    expect(runs.isRunning(id)).toBe(true);
    expect(saves()).toHaveLength(1);
    expect(saves()[0].slice(0, 2)).toEqual([id, "Check disk space on web-1"]);
    expect(savedTurns(0)).toEqual([
      { id: controller.turns[0].id, prompt: "Check disk space on web-1", result: null, hidden: false, provider: "opencode" },
    ]);

    emit(opencodeText("Checking"));
    emit(opencodeText("Checking disk"));
    expect(controller.turns[0].result).toBeNull();
    await sleep(80);
    expect(controller.turns[0].result?.text).toBe("Checking disk");
    const before = transcripts.transcripts;

    emit(opencodeText("Checking disk space: 78% used."));
    done.resolve();
    await running;
    expect(transcripts.transcripts).not.toBe(before);
    expect(controller.turns[0].result).toMatchObject({ text: "Checking disk space: 78% used.", harnessSessionId: "ses_1" });
    expect(saves()).toHaveLength(2);
    expect(savedTurns(1)[0].result?.text).toBe("Checking disk space: 78% used.");
    expect(sessionsChanged).toBe(2);
    await sleep(0);
    expect(notifications).toEqual([["Agent finished", "Check disk space on web-1"]]);
    expect(controller.isLoading).toBe(false);
    expect(controller.chatProvider).toBe("opencode");
    expect(transcripts.turnsOf(NEW_CONVERSATION)).toEqual([]);
  });

  it("stopping keeps the partial answer, and the next turn starts from the stopped turn's history", async () => {
    const cancelled = deferred();
    const prompts: string[] = [];
    const { controller, services, savedTurns, saves } = setUp({
      harness: async (emit, _runId, prompt) => {
        prompts.push(prompt);
        if (prompts.length === 1) {
          emit(opencodeText("Half an answer", "ses_9"));
          await cancelled.promise;
          throw new Error("harness run cancelled");
        }
        emit(opencodeText("Second answer", "ses_9"));
      },
    });
    services.handle("Tool.Cancel", () => cancelled.resolve());
    const first = controller.run("First question");
    await sleep(10);
    controller.stop();
    await first;

    const [stopped] = controller.turns;
    expect(services.argsOf("Tool.Cancel")).toHaveLength(1);
    expect(stopped.result?.text).toBe("Half an answer");
    expect(stopped.result?.messages).toEqual([{ role: "user", content: "First question" }]);
    expect(savedTurns(saves().length - 1)[0].result?.text).toBe("Half an answer");
    expect(controller.isLoading).toBe(false);

    await controller.run("Second question");
    expect(prompts).toEqual(["First question", "Second question"]);
    expect(services.argsOf("Harness.Run")[1][2]).toBe("ses_9");
    expect(controller.turns[1].result?.messages).toEqual([
      { role: "user", content: "First question" },
      { role: "user", content: "Second question" },
      { role: "assistant", content: "Second answer" },
    ]);
  });

  it("a conversation deleted while it runs stays deleted: the run stops and nothing of it is saved or shown", async () => {
    const cancelled = deferred();
    const { controller, services, saves, transcripts, runs } = setUp({
      harness: async (emit) => {
        emit(opencodeText("Half an answer"));
        await cancelled.promise;
        throw new Error("harness run cancelled");
      },
    });
    services.handle("Tool.Cancel", () => cancelled.resolve());
    const running = controller.run("Clean up the old releases");
    await sleep(80);
    const id = controller.currentId!;
    expect(saves()).toHaveLength(1);

    // As the sidebar deletes a chat.
    transcripts.forget(id);
    runs.stop(id);
    await running;
    await sleep(80);
    expect(services.argsOf("Tool.Cancel")).toHaveLength(1);
    expect(saves()).toHaveLength(1);
    expect(transcripts.transcripts.has(id)).toBe(false);
    expect(notifications).toEqual([]);

    // Opening it again (had the delete failed) holds it as before.
    transcripts.setTurns(id, []);
    expect(transcripts.isForgotten(id)).toBe(false);
  });

  it("a run failing before any update leaves the turn without a result, reports it, and the next turn starts afresh", async () => {
    let calls = 0;
    const { controller, services, savedTurns, saves } = setUp({
      harness: async (emit) => {
        if (++calls === 1) throw new Error("opencode exited with status 1: not logged in");
        emit(opencodeText("Fine now"));
      },
    });
    await controller.run("Deploy the shop");
    const [failed] = controller.turns;
    expect("result" in failed).toBe(false);
    expect(savedTurns(saves().length - 1)).toEqual([
      { id: failed.id, prompt: "Deploy the shop", hidden: false, provider: "opencode" },
    ]);
    expect(toast.error).toHaveBeenCalledWith("The assistant hit an error", expect.objectContaining({
      description: "opencode exited with status 1: not logged in",
    }));
    const [[source, line]] = services.argsOf("App.LogError") as string[][];
    expect(source).toBe("agent (opencode)");
    expect(line).toMatch(/^The assistant hit an error: .*opencode exited with status 1: not logged in/);
    expect(notifications).toEqual([["The assistant hit an error", "Deploy the shop"]]);
    expect(controller.isLoading).toBe(false);

    await controller.run("Try again");
    expect(controller.turns[1].result?.messages).toEqual([
      { role: "user", content: "Try again" },
      { role: "assistant", content: "Fine now" },
    ]);
  });

  it("a run failing after updates keeps and saves what it showed", async () => {
    const { controller, savedTurns, saves } = setUp({
      harness: async (emit) => {
        emit(opencodeText("Installed nginx, now"));
        throw new Error("opencode exited with status 2");
      },
    });
    await controller.run("Set up nginx");
    expect(controller.turns[0].result?.text).toBe("Installed nginx, now");
    expect(savedTurns(saves().length - 1)[0].result?.text).toBe("Installed nginx, now");
  });

  it("without an OpenRouter key it shows what to do, without a notification", async () => {
    const { controller, services } = setUp({ provider: "openrouter" });
    services.handle("Tool.ClearRunSecrets", () => null).handle("Settings.GetAPIKey", () => "");
    await controller.run("hello");
    expect(toast.error).toHaveBeenCalledWith("No API key set", expect.objectContaining({ description: "Add one in Settings first." }));
    expect(notifications).toEqual([]);
    expect("result" in controller.turns[0]).toBe(false);
    expect(controller.turns[0].provider).toBe("openrouter");
  });

  it("failed tool calls of a completed run are logged once each, without a toast", async () => {
    const tool = (status: string, extra: object) =>
      JSON.stringify({ type: "tool_use", part: { callID: "c1", tool: "korvane_sshRun", state: { status, input: {}, ...extra } } });
    const { controller, services } = setUp({
      harness: (emit) => {
        emit(tool("running", {}));
        emit(tool("error", { error: "no SSH session deploy@10.0.0.5:22" }));
        emit(opencodeText("The server is not connected."));
      },
    });
    await controller.run("Restart nginx on web-1");
    expect(services.argsOf("App.LogError")).toEqual([["tool (opencode)", "sshRun: no SSH session deploy@10.0.0.5:22"]]);
    expect(toast.error).not.toHaveBeenCalled();
  });

  it("ignores an empty prompt and a prompt while the conversation runs", async () => {
    const done = deferred();
    const { controller, services } = setUp({ harness: () => done.promise });
    await controller.run("");
    expect(services.argsOf("Settings.Get")).toHaveLength(0);
    const first = controller.run("one");
    const second = controller.run("two"); // before the first is even registered
    await sleep(0);
    await controller.run("three");
    done.resolve();
    await Promise.all([first, second]);
    expect(services.argsOf("Harness.Run").map((a) => a[1])).toEqual(["one"]);
    expect(controller.turns.map((t) => t.prompt)).toEqual(["one"]);
  });

  it("a hidden first turn names the conversation Deployment, for later turns too", async () => {
    const { controller, saves } = setUp({ harness: () => undefined });
    await controller.run("Deploy ./shop to Vercel", true);
    await controller.run("Use the EU region", false, "Other title");
    expect(saves().map(([, name]) => name)).toEqual(["Deployment", "Deployment", "Deployment", "Deployment"]);
    expect(controller.turns.map((t) => t.hidden)).toEqual([true, false]);
  });

  it("a prompt handed over in the address runs in a new conversation", async () => {
    const saved: Turn[] = [{ id: "t0", prompt: "old", result: null, hidden: false, provider: "opencode" }];
    const { controller, address, saves } = setUp({
      harness: () => undefined,
      address: "c-old",
      stored: { "c-old": { id: "c-old", name: "old", messages: turnsToText(saved) } },
    });
    await controller.choose("c-old");
    expect(controller.currentId).toBe("c-old");
    await controller.runHandedOver("Fix this error: build failed");
    const id = controller.currentId!;
    expect(id).not.toBe("c-old");
    expect(address.replaced).toEqual([id]);
    expect(controller.turns.map((t) => t.prompt)).toEqual(["Fix this error: build failed"]);
    expect(saves().every(([savedId]) => savedId === id)).toBe(true);
  });

  it("a run goes on in its own conversation while the user moves to another", async () => {
    const done = deferred();
    let emit!: (line: string) => void;
    const { controller, address, transcripts } = setUp({
      harness: (e) => {
        emit = e;
        return done.promise;
      },
      stored: { other: { id: "other", name: "other", messages: "[]" } },
    });
    const running = controller.run("long job");
    await sleep(0);
    const id = controller.currentId!;
    await address.go("other");
    expect(controller.currentId).toBe("other");
    expect(controller.isLoading).toBe(false);
    emit(opencodeText("still working"));
    done.resolve();
    await running;
    expect(transcripts.turnsOf(id)[0].result?.text).toBe("still working");
    expect(transcripts.turnsOf("other")).toEqual([]);
  });
});

describe("choosing the conversation", () => {
  it("loads a stored conversation, giving turns without an id a fresh one", async () => {
    const stored = '[{"prompt":"from an old version","result":null,"hidden":false,"provider":"openrouter"}]';
    const { controller, transcripts } = setUp({ address: "c1", stored: { c1: { id: "c1", name: "n", messages: stored } } });
    await controller.choose("c1");
    expect(controller.currentId).toBe("c1");
    expect(controller.turns[0].id).toMatch(UUID);
    expect(controller.turns[0].prompt).toBe("from an old version");
    // Held now: choosing it again does not load it again.
    await controller.choose(null);
    expect(controller.currentId).toBeNull();
    await controller.choose("c1");
    expect(transcripts.turnsOf("c1")).toBe(controller.turns);
  });

  it("drops a load that the address has moved past, or that found nothing", async () => {
    const slow = deferred<object>();
    const { controller, address, services, transcripts } = setUp({ address: "c1" });
    services.handle("Sessions.Get", (id: string) => (id === "c1" ? slow.promise : { id: "", name: "", messages: "" }));
    const loading = controller.choose("c1");
    address.current = "c2";
    slow.resolve({ id: "c1", name: "n", messages: "[]" });
    await loading;
    expect(transcripts.transcripts.has("c1")).toBe(false);
    expect(controller.currentId).toBeNull();

    await controller.choose("c2"); // a record with an empty id: nothing stored under that name
    expect(controller.currentId).toBeNull();
  });

  it("a stored text that is not JSON fails the choice and leaves the view as it was", async () => {
    const { controller } = setUp({ address: "bad", stored: { bad: { id: "bad", name: "n", messages: "{oops" } } });
    await expect(controller.choose("bad")).rejects.toThrow();
    expect(controller.currentId).toBeNull();
  });
});
