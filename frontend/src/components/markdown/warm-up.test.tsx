import * as React from "react";
import { afterEach, describe, expect, it } from "vitest";
import { holdWarmUp, resetWarmUp, warmUp, warmUpSample, type WarmUpClock } from "./warm-up";

/** Idle moments that come when the test says, each with as much time left as it says. */
function idleMoments() {
  const waiting: Array<(left: () => number) => void> = [];
  const clock: WarmUpClock = { idle: (run) => waiting.push(run) };
  return {
    clock,
    pending: () => waiting.length,
    /** One idle moment of `ms`; each step the renderer draws uses up `cost` of it. */
    moment(ms: number, cost = ms) {
      let left = ms;
      const run = waiting.shift();
      if (!run) throw new Error("nothing waits for an idle moment");
      run(() => (left -= cost));
    },
  };
}

/** A renderer that records what it was handed, and can be made to fail. */
function recorder(fail = () => false) {
  const seen: Array<{ text: string; streaming: boolean }> = [];
  let mounted = 0;
  function Renderer({ children, streaming = false }: { children: string; streaming?: boolean }) {
    if (fail()) throw new Error("renderer broke");
    seen.push({ text: children, streaming });
    React.useEffect(() => {
      mounted++;
      return () => void mounted--;
    }, []);
    return null;
  }
  return { Renderer, seen, mounted: () => mounted };
}

afterEach(resetWarmUp);

describe("the markdown warm-up", () => {
  it("streams the sample in steps, ends it as a finished answer, and leaves nothing mounted", async () => {
    const idle = idleMoments();
    const r = recorder();
    const sample = "# Title\n\nSome **text** and a list:\n\n- one\n- two\n";
    const done = warmUp(r.Renderer, idle.clock, sample, 10);
    // Short idle moments: one step each, so no moment is held long.
    while (idle.pending() > 0) idle.moment(5);
    await done;
    expect(r.seen.map((s) => s.text)).toEqual(Array.from({ length: Math.ceil(sample.length / 10) }, (_, i) => sample.slice(0, (i + 1) * 10)));
    expect(r.seen.slice(0, -1).every((s) => s.streaming)).toBe(true);
    expect(r.seen.at(-1)).toEqual({ text: sample, streaming: false });
    expect(r.mounted()).toBe(0);
  });

  it("takes several steps in a long idle moment", async () => {
    const idle = idleMoments();
    const r = recorder();
    const done = warmUp(r.Renderer, idle.clock, "x".repeat(100), 10);
    idle.moment(50, 12); // room for 4 steps of 12 ms, the last leaving 2 ms
    expect(r.seen).toHaveLength(4);
    while (idle.pending() > 0) idle.moment(100, 1);
    await done;
    expect(r.seen.at(-1)?.text).toHaveLength(100);
  });

  it("waits while a real answer streams and goes on once it ends", async () => {
    const idle = idleMoments();
    const r = recorder();
    const done = warmUp(r.Renderer, idle.clock, "x".repeat(30), 10);
    idle.moment(1);
    expect(r.seen).toHaveLength(1);
    const releaseA = holdWarmUp();
    const releaseB = holdWarmUp();
    idle.moment(50);
    // Not even a poll while it waits: the page is busy with the answer.
    expect(idle.pending()).toBe(0);
    releaseA();
    releaseA(); // a second release of the same hold changes nothing
    expect(idle.pending()).toBe(0);
    releaseB();
    expect(idle.pending()).toBe(1);
    expect(r.seen).toHaveLength(1);
    while (idle.pending() > 0) idle.moment(1);
    await done;
    expect(r.seen.map((s) => s.text.length)).toEqual([10, 20, 30]);
  });

  it("runs once per page, and a renderer that fails ends it quietly", async () => {
    const idle = idleMoments();
    let broken = false;
    const r = recorder(() => broken);
    const done = warmUp(r.Renderer, idle.clock, "x".repeat(30), 10);
    idle.moment(1);
    broken = true;
    idle.moment(1);
    await done;
    expect(idle.pending()).toBe(0);
    expect(r.mounted()).toBe(0);
    // Once per page: neither a second call nor the failed first one starts again.
    await warmUp(r.Renderer, idle.clock, "y".repeat(30), 10);
    expect(idle.pending()).toBe(0);
  });

  it("samples every kind of block an answer tends to hold", () => {
    const sample = warmUpSample(3);
    for (const piece of ["## ", "**", "`", "~~", "https://", "- ", "1. ", "|---|", "```json", "```yaml", "```bash", "> "]) {
      expect(sample).toContain(piece);
    }
  });
});
