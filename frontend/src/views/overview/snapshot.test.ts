import { describe, expect, it, vi } from "vitest";
import { AgentRunStore } from "@/agent/run-store";
import { MissingApiKeyError } from "@/agent/direct-engine";
import type { OverviewData, Server } from "@/lib/records";
import { onSnapshot, takeSnapshot, type SnapshotDeps } from "./snapshot";

const servers: Server[] = [{ id: "1", name: "web-1", ipAddress: "10.0.0.5", port: "", user: "root", keyPath: "/k" }];
const stored: OverviewData = { summary: "One app", insight: "", hosts: [], apps: [], updatedAt: 1760000000 };
const result = { text: "done", reasoning: "", steps: [], messages: [] };

function deps(over: Partial<SnapshotDeps> = {}): SnapshotDeps {
  return {
    runAgent: vi.fn(async () => result),
    readOverview: vi.fn(async () => stored),
    store: new AgentRunStore(),
    ...over,
  };
}

describe("takeSnapshot", () => {
  it("runs one hidden turn under the overview key and hands the record read afterwards to listeners", async () => {
    const d = deps();
    let release!: () => void;
    d.runAgent = vi.fn(() => new Promise<typeof result>((r) => (release = () => r(result))));
    const seen: OverviewData[] = [];
    const off = onSnapshot((data) => seen.push(data));

    const done = takeSnapshot(servers, "web-1", d);
    expect(d.store.isRunning("overview")).toBe(true);
    const [messages, onUpdate, signal, sessionId] = vi.mocked(d.runAgent).mock.calls[0];
    expect(messages).toEqual([{ role: "user", content: expect.stringContaining('SSH into "web-1" (root@10.0.0.5:22)') }]);
    expect(onUpdate).toBeUndefined();
    expect(signal).toBeInstanceOf(AbortSignal);
    expect(sessionId).toBeUndefined();

    // A second start while the first runs is ignored.
    await takeSnapshot(servers, "all", d);
    expect(d.runAgent).toHaveBeenCalledTimes(1);

    release();
    await done;
    off();
    expect(seen).toEqual([stored]);
    expect(d.store.runs).toEqual({});
  });

  it("Stop aborts the run's signal", async () => {
    const d = deps();
    d.runAgent = vi.fn(
      (_m, _u, signal?: AbortSignal) => new Promise<typeof result>((r) => signal!.addEventListener("abort", () => r(result))),
    );
    const done = takeSnapshot(servers, "all", d);
    d.store.stop("overview");
    await done;
    expect(d.store.isRunning("overview")).toBe(false);
    expect(d.store.errorOf("overview")).toBeUndefined();
  });

  it.each([
    ["a missing key", { runAgent: vi.fn(async () => Promise.reject(new MissingApiKeyError())) }, "No OpenRouter API key set. Add one in Settings."],
    ["a thrown text", { runAgent: vi.fn(async () => Promise.reject("model exploded")) }, "model exploded"],
    ["a failing read afterwards", { readOverview: vi.fn(async () => Promise.reject(new Error("overview.json: bad JSON"))) }, "overview.json: bad JSON"],
  ])("keeps the error of %s under the key", async (_what, over, text) => {
    const d = deps(over as Partial<SnapshotDeps>);
    await takeSnapshot(servers, "all", d);
    expect(d.store.errorOf("overview")).toBe(text);
    expect(d.store.isRunning("overview")).toBe(false);
  });

  it("starts nothing for a scope that names no source", async () => {
    const d = deps();
    d.store.finish("overview", "earlier failure");
    await takeSnapshot(servers, "db-9", d);
    expect(d.runAgent).not.toHaveBeenCalled();
    expect(d.store.errorOf("overview")).toBe("earlier failure");
  });
});
