import { describe, expect, it, vi } from "vitest";
import { AgentRunStore } from "./run-store";

describe("AgentRunStore", () => {
  it("start, stop and finish a run", () => {
    const store = new AgentRunStore();
    const abort = vi.fn();
    const seen = vi.fn();
    store.subscribe(seen);

    expect(store.isRunning("c1")).toBe(false);
    store.start("c1", abort);
    expect(store.isRunning("c1")).toBe(true);
    expect(store.isRunning("c2")).toBe(false);

    store.stop("c1");
    expect(abort).toHaveBeenCalledTimes(1);
    expect(store.isRunning("c1")).toBe(true); // only its caller's finish ends it

    const before = store.runs;
    store.finish("c1");
    expect(store.isRunning("c1")).toBe(false);
    expect("c1" in store.runs).toBe(false);
    expect(store.runs).not.toBe(before);
    expect(seen).toHaveBeenCalledTimes(2);
  });

  it("an error entry is not running, cannot be stopped, and a new start replaces it", () => {
    const store = new AgentRunStore();
    const first = vi.fn();
    store.start("overview", first);
    store.finish("overview", "No OpenRouter API key set. Add one in Settings.");
    expect(store.isRunning("overview")).toBe(false);
    expect(store.errorOf("overview")).toBe("No OpenRouter API key set. Add one in Settings.");

    store.stop("overview");
    expect(first).not.toHaveBeenCalled();

    const second = vi.fn();
    store.start("overview", second);
    expect(store.isRunning("overview")).toBe(true);
    expect(store.errorOf("overview")).toBeUndefined();
    store.stop("overview");
    expect(second).toHaveBeenCalledTimes(1);
  });

  it("stop and finish of an unknown key change nothing", () => {
    const store = new AgentRunStore();
    const seen = vi.fn();
    store.subscribe(seen);
    store.stop("nope");
    store.finish("nope");
    expect(seen).not.toHaveBeenCalled();
    expect(store.runs).toEqual({});
  });
});
