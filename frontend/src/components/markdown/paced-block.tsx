// A streaming answer's new markdown blocks are drawn a few per frame. A delivery after a busy
// moment can bring a dozen blocks, and parsing and drawing them in the task that delivered them
// held the page for a tenth of a second; the blocks wait their turn instead, each drawn on its
// own (not the answer around it), as many per frame as fit in BUDGET_MS, so the page's style,
// layout and paint run once for them all.
import * as React from "react";
import { flushSync } from "react-dom";
import { Block, type BlockProps } from "streamdown";
import { changeComing, frameStart, inAnimationFrame, openFrame } from "@/lib/frame";

/**
 * Script time per frame, counted from the start of the frame's callbacks: waiting blocks get
 * what the answer's own delivery left of it, at least one block.
 */
export const BUDGET_MS = 8;
/**
 * Waiting blocks are drawn in at most one frame this often. Every frame that changes the page
 * is styled, laid out, painted and rastered again; a frame for each of a dozen blocks cost more
 * than drawing them.
 */
export const INTERVAL_MS = 60;
/**
 * Blocks that have waited this long get every frame, whether the answer changes or not: when
 * each delivery brings several blocks, the answer's frames alone cannot keep up.
 */
export const LAG_MS = 200;

export interface Pacer {
  /** Whether a block appearing now may be drawn at once: the task's one, with nobody waiting. */
  claim(): boolean;
  /** Calls `draw` in a later frame, after the blocks that waited before it; returns a cancel. */
  wait(draw: () => void): () => void;
  /**
   * The answer around the blocks changed, so the next frame is drawn anyway: waiting blocks go
   * into that frame rather than one of their own.
   */
  changed(): void;
}

export interface PacerClock {
  /** Runs a callback in a later task. */
  post(run: () => void): void;
  /** Runs a callback before the next frame. */
  frame(run: () => void): void;
  /** Whether the current frame's callbacks are running, so a change now is drawn in it. */
  inFrame(): boolean;
  /** When the current frame's callbacks began to run; now, outside them. */
  frameStart(): number;
  /** Runs a callback once the current task's work is done, still before the frame. */
  micro(run: () => void): void;
  /** Whether a change of the answer is waiting for the next frame. */
  changeComing(): boolean;
  now(): number;
}

const browserClock: PacerClock = {
  post: postTask,
  frame: (run) =>
    requestAnimationFrame(() => {
      openFrame();
      run();
    }),
  inFrame: inAnimationFrame,
  frameStart,
  micro: (run) => queueMicrotask(run),
  changeComing,
  now: () => performance.now(),
};

/**
 * At most one block drawn at once per task; the rest drawn in order, within budget, in the
 * frame after each change of the answer, in frames of their own (at most one per `interval`)
 * once the answer stops changing, and in every frame once the oldest has waited `lag`.
 */
export function createPacer(clock: PacerClock = browserClock, budget = BUDGET_MS, interval = INTERVAL_MS, lag = LAG_MS): Pacer {
  const waiting: Array<{ draw: () => void; since: number }> = [];
  let claimed = false;
  let polling = false;
  let changeFrame = false;
  let lastDrain = -Infinity;
  let lastChange = -Infinity;

  const endOfTask = () => {
    claimed = false;
  };
  const drain = () => {
    // The frame's own work counts: a delivery that took the budget leaves room for one block.
    const start = clock.frameStart();
    lastDrain = clock.now();
    try {
      // At least one per frame, so a slow block cannot stall the rest.
      do {
        waiting.shift()?.draw();
      } while (waiting.length > 0 && clock.now() - start < budget);
    } finally {
      // A block that failed to draw must not leave the others waiting for good.
      if (waiting.length > 0) poll();
    }
  };
  // While the answer changes, its own frames carry the blocks; a frame of their own comes once
  // it has been still for a while, so the two do not take turns, or when they fall behind.
  function poll() {
    if (polling) return;
    polling = true;
    clock.frame(() => {
      polling = false;
      if (waiting.length === 0) return;
      const now = clock.now();
      const still = now - lastChange >= 2 * interval;
      const behind = now - waiting[0].since >= lag;
      // A delivery due in this frame takes the blocks with it. Blocks that fell behind get every
      // frame: each frame's budget is small, and the answer's own frames leave them little of it.
      if (((still && now - lastDrain >= interval) || behind) && !clock.changeComing()) drain();
      else poll();
    });
  }

  return {
    claim() {
      if (claimed || waiting.length > 0) return false;
      claimed = true;
      clock.post(endOfTask);
      return true;
    },
    wait(draw) {
      const entry = { draw, since: clock.now() };
      waiting.push(entry);
      poll();
      return () => {
        const at = waiting.indexOf(entry);
        if (at >= 0) waiting.splice(at, 1);
      };
    },
    changed() {
      lastChange = clock.now();
      if (changeFrame) return;
      changeFrame = true;
      // Blocks the change brings are queued later in the same task; the frame takes them too:
      // this one when the change came in its callbacks, else the next.
      const join = () => {
        changeFrame = false;
        if (waiting.length > 0) drain();
      };
      if (clock.inFrame()) clock.micro(join);
      else clock.frame(join);
    },
  };
}

/** A task of its own, without the clamping nested timers get. */
function postTask(run: () => void): void {
  const { port1, port2 } = new MessageChannel();
  port1.onmessage = () => {
    port1.close();
    run();
  };
  port2.postMessage(null);
}

export const pacer = createPacer();

/** Whether the answer around is still streaming; blocks of a finished answer draw at once. */
export const PacingContext = React.createContext(false);

function PacedBlockImpl(props: BlockProps) {
  const pacing = React.useContext(PacingContext);
  const [shown, setShown] = React.useState(() => !pacing || pacer.claim());
  // Drawn inside the frame's callback, so its time counts against the budget. Blocks still
  // waiting when the answer ends keep their turn: drawing them all then would be one long task.
  React.useEffect(() => (shown ? undefined : pacer.wait(() => flushSync(() => setShown(true)))), [shown]);
  return shown ? <Block {...props} /> : null;
}

// Streamdown hands every block fresh props on each delivery; the same fields its own block
// compares decide here, so the blocks already drawn are left alone.
function sameBlock(a: BlockProps, b: BlockProps): boolean {
  return (
    a.content === b.content &&
    a.index === b.index &&
    a.isIncomplete === b.isIncomplete &&
    a.dir === b.dir &&
    a.shouldNormalizeHtmlIndentation === b.shouldNormalizeHtmlIndentation &&
    a.components === b.components &&
    a.rehypePlugins === b.rehypePlugins &&
    a.remarkPlugins === b.remarkPlugins &&
    !!a.animatePlugin === !!b.animatePlugin
  );
}

export const PacedBlock = React.memo(PacedBlockImpl, sameBlock);
