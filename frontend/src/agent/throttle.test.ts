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
});
