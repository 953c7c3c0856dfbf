import { describe, expect, it } from "vitest";
import { createPacer, type PacerClock } from "./paced-block";

/** A clock whose tasks and frames run when the test says, and whose time moves as blocks draw. */
function manualClock() {
  const tasks: Array<() => void> = [];
  const frames: Array<() => void> = [];
  let time = 0;
  const clock: PacerClock = { post: (run) => tasks.push(run), frame: (run) => frames.push(run), now: () => time };
  return {
    clock,
    advance: (ms: number) => (time += ms),
    endTask: () => tasks.splice(0).forEach((run) => run()),
    frame: () => frames.splice(0).forEach((run) => run()),
    framesPending: () => frames.length,
  };
}

describe("new blocks of a streaming answer are paced", () => {
  it("one block per task draws at once; the rest wait for frames, in order, within the budget", () => {
    const c = manualClock();
    const pacer = createPacer(c.clock, 8, 33);
    const drawn: string[] = [];
    const block = (name: string, ms: number) => () => {
      c.advance(ms);
      drawn.push(name);
    };

    // A delivery brings five blocks: the first draws in its task, the others queue.
    expect(pacer.claim()).toBe(true);
    expect(pacer.claim()).toBe(false);
    for (const [name, ms] of [["b", 3], ["c", 3], ["d", 3], ["e", 20]] as const) pacer.wait(block(name, ms));
    c.endTask();
    // A new task may not jump the queue.
    expect(pacer.claim()).toBe(false);

    c.frame();
    expect(drawn).toEqual(["b", "c", "d"]); // 9 ms: over budget after the third
    c.advance(10);
    c.frame();
    expect(drawn).toEqual(["b", "c", "d"]); // too soon after the last drawing frame
    c.advance(20);
    c.frame();
    expect(drawn).toEqual(["b", "c", "d", "e"]); // one slow block still draws alone
    expect(c.framesPending()).toBe(0);
    expect(pacer.claim()).toBe(true);
  });

  it("a block that leaves before its turn is not drawn", () => {
    const c = manualClock();
    const pacer = createPacer(c.clock, 8, 33);
    const drawn: string[] = [];
    pacer.claim();
    pacer.wait(() => drawn.push("kept"));
    const cancel = pacer.wait(() => drawn.push("gone"));
    cancel();
    c.frame();
    expect(drawn).toEqual(["kept"]);
  });

  it("a block that fails to draw leaves the others their turn", () => {
    const c = manualClock();
    const pacer = createPacer(c.clock, 8, 33);
    const drawn: string[] = [];
    pacer.claim();
    pacer.wait(() => {
      throw new Error("render failed");
    });
    pacer.wait(() => drawn.push("next"));
    expect(() => c.frame()).toThrow("render failed");
    c.advance(40);
    c.frame();
    expect(drawn).toEqual(["next"]);
  });
});
