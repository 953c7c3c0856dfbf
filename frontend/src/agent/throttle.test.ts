import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { throttle } from "./throttle";

describe("throttle", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setUp() {
    const delivered: string[] = [];
    return { delivered, t: throttle<string>(60, (v) => delivered.push(v)) };
  }

  it("delivers the newest value once per interval, the first one after the interval", () => {
    const { delivered, t } = setUp();
    t.push("a");
    vi.advanceTimersByTime(59);
    expect(delivered).toEqual([]);
    t.push("b");
    t.push("c");
    vi.advanceTimersByTime(1);
    expect(delivered).toEqual(["c"]);

    t.push("d");
    vi.advanceTimersByTime(30);
    t.push("e");
    vi.advanceTimersByTime(30);
    expect(delivered).toEqual(["c", "e"]);
    vi.advanceTimersByTime(600);
    expect(delivered).toEqual(["c", "e"]);
  });

  it("flush delivers at once and drops the scheduled delivery", () => {
    const { delivered, t } = setUp();
    t.push("a");
    t.flush("final");
    expect(delivered).toEqual(["final"]);
    vi.advanceTimersByTime(120);
    expect(delivered).toEqual(["final"]);

    t.push("late");
    t.flush();
    expect(delivered).toEqual(["final", "late"]);
    vi.advanceTimersByTime(120);
    expect(delivered).toEqual(["final", "late"]);
  });

  it("flush without a value delivers nothing when nothing was ever pushed", () => {
    const { delivered, t } = setUp();
    expect(t.holding).toBe(false);
    t.flush();
    expect(delivered).toEqual([]);
    t.push("x");
    expect(t.holding).toBe(true);
  });

  it("a delivery handed to a later moment waits for it, and flush cancels it so an older value cannot follow the final one", () => {
    const delivered: string[] = [];
    const moments: Array<() => void> = [];
    let cancelled = 0;
    const t = throttle<string>(60, (v) => delivered.push(v), (run) => {
      moments.push(run);
      return () => {
        cancelled++;
        moments.splice(moments.indexOf(run), 1);
      };
    });
    t.push("a");
    vi.advanceTimersByTime(60);
    expect(delivered).toEqual([]);
    t.push("b"); // held for the moment already asked for, not a second one
    vi.advanceTimersByTime(60);
    expect(moments).toHaveLength(1);
    moments[0]();
    expect(delivered).toEqual(["b"]);

    t.push("c");
    vi.advanceTimersByTime(60);
    t.flush("final");
    expect(cancelled).toBe(1);
    expect(moments).toHaveLength(1); // only the one already run
    expect(delivered).toEqual(["b", "final"]);
  });
});

describe("beforeNextFrame", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("runs among a frame's callbacks, marked as such; without frames (a hidden window) it runs after the fallback", async () => {
    const { beforeNextFrame, inAnimationFrame, FRAME_FALLBACK_MS } = await import("@/lib/frame");
    const seen: boolean[] = [];
    beforeNextFrame(() => seen.push(inAnimationFrame()));
    vi.advanceTimersToNextFrame();
    expect(seen).toEqual([true]);
    // The mark lasts until the next task.
    await new Promise<void>((resolve) => {
      const { port1, port2 } = new MessageChannel();
      port1.onmessage = () => resolve();
      port2.postMessage(null);
    });
    expect(inAnimationFrame()).toBe(false);

    const raf = vi.spyOn(globalThis, "requestAnimationFrame").mockImplementation(() => 0);
    try {
      beforeNextFrame(() => seen.push(inAnimationFrame()));
      vi.advanceTimersByTime(FRAME_FALLBACK_MS - 1);
      expect(seen).toHaveLength(1);
      vi.advanceTimersByTime(1);
      expect(seen[1]).toBe(false);

      const cancel = beforeNextFrame(() => seen.push(true));
      cancel();
      vi.advanceTimersByTime(FRAME_FALLBACK_MS);
      expect(seen).toHaveLength(2);
    } finally {
      raf.mockRestore();
    }
  });
});
