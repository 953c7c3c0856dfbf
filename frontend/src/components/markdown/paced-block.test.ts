import { describe, expect, it } from "vitest";
import { createPacer, type PacerClock } from "./paced-block";

/** A clock whose tasks and frames run when the test says, and whose time moves as blocks draw. */
function manualClock() {
  const tasks: Array<() => void> = [];
  const frames: Array<() => void> = [];
  let time = 0;
  const micro: Array<() => void> = [];
  let framing = false;
  let frameBegan = 0;
  const clock: PacerClock = {
    post: (run) => tasks.push(run),
    frame: (run) => frames.push(run),
    inFrame: () => framing,
    frameStart: () => (framing ? frameBegan : time),
    micro: (run) => micro.push(run),
    changeComing: () => false,
    now: () => time,
  };
  return {
    clock,
    advance: (ms: number) => (time += ms),
    endTask: () => tasks.splice(0).forEach((run) => run()),
    frame: () => {
      framing = true;
      frameBegan = time;
      frames.splice(0).forEach((run) => run());
      micro.splice(0).forEach((run) => run());
      framing = false;
    },
    /** Work done in a frame's callbacks, as a delivery handed to the frame is. */
    inFrame: (run: () => void) => {
      framing = true;
      frameBegan = time;
      run();
      micro.splice(0).forEach((m) => m());
      framing = false;
    },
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

  it("the frame's own work counts against the budget, and at least one block is drawn", () => {
    const c = manualClock();
    const pacer = createPacer(c.clock, 8, 33);
    const drawn: number[] = [];
    pacer.claim();
    for (let i = 0; i < 6; i++) pacer.wait(() => (c.advance(2), drawn.push(i)));
    // The answer's delivery took 5 ms of the frame: 3 ms are left, two blocks.
    c.inFrame(() => {
      c.advance(5);
      pacer.changed();
    });
    expect(drawn).toEqual([0, 1]);
    // A delivery that took the whole budget still leaves one block its turn.
    c.advance(40);
    c.inFrame(() => {
      c.advance(12);
      pacer.changed();
    });
    expect(drawn).toEqual([0, 1, 2]);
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

  it("blocks join the frames the changing answer makes, and get their own only once they fall behind", () => {
    const c = manualClock();
    const pacer = createPacer(c.clock, 8, 60, 200);
    let drawn = 0;
    const drawsAt: number[] = [];
    const block = () => {
      c.advance(5);
      drawn++;
    };
    const step = (t: number, change: boolean) => {
      const before = drawn;
      if (change) c.inFrame(() => pacer.changed());
      else c.frame();
      if (drawn > before) drawsAt.push(t);
    };

    // A delivery made among a frame's callbacks: its blocks are drawn in that same frame,
    // within budget (two of twelve).
    c.inFrame(() => {
      pacer.claim();
      pacer.changed();
      for (let i = 0; i < 12; i++) pacer.wait(block);
    });
    expect(drawn).toBe(2);
    c.endTask();

    // Frames every 30 ms, a change of the answer in every third.
    for (let t = 30; t <= 330; t += 30) {
      c.advance(30);
      step(t, t % 90 === 0);
    }
    // Until the oldest has waited 200 ms only the answer's frames draw; then every frame does,
    // until none are left.
    expect(drawsAt).toEqual([90, 180, 210, 240, 270]);

    // A change outside a frame's callbacks takes the waiting blocks into the next frame.
    expect(drawn).toBe(12);
    c.endTask();
    pacer.claim();
    pacer.wait(block);
    const left = drawn;
    pacer.changed();
    expect(drawn).toBe(left);
    c.frame();
    expect(drawn).toBeGreaterThan(left);
  });
});
