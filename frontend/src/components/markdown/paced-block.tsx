// A streaming answer's new markdown blocks are drawn a few per frame. A delivery after a busy
// moment can bring a dozen blocks, and parsing and drawing them in the task that delivered them
// held the page for a tenth of a second; the blocks wait their turn instead, each drawn on its
// own (not the answer around it), as many per frame as fit in BUDGET_MS, so the page's style,
// layout and paint run once for them all.
import * as React from "react";
import { flushSync } from "react-dom";
import { Block, type BlockProps } from "streamdown";

/** Drawing time per frame for waiting blocks. */
export const BUDGET_MS = 10;
/**
 * Waiting blocks are drawn in at most one frame this often. Every frame that changes the page
 * is styled, laid out, painted and rastered again; a frame for each of a dozen blocks cost more
 * than drawing them.
 */
export const INTERVAL_MS = 60;

export interface Pacer {
  /** Whether a block appearing now may be drawn at once: the task's one, with nobody waiting. */
  claim(): boolean;
  /** Calls `draw` in a later frame, after the blocks that waited before it; returns a cancel. */
  wait(draw: () => void): () => void;
}

export interface PacerClock {
  /** Runs a callback in a later task. */
  post(run: () => void): void;
  /** Runs a callback before the next frame. */
  frame(run: () => void): void;
  now(): number;
}

const browserClock: PacerClock = {
  post: postTask,
  frame: (run) => requestAnimationFrame(() => run()),
  now: () => performance.now(),
};

/** At most one block drawn at once per task; the rest drawn in frames, in order, within budget. */
export function createPacer(clock: PacerClock = browserClock, budget = BUDGET_MS, interval = INTERVAL_MS): Pacer {
  const waiting: Array<() => void> = [];
  let claimed = false;
  let scheduled = false;
  let lastDrain = -Infinity;

  const endOfTask = () => {
    claimed = false;
  };
  const drain = () => {
    const start = clock.now();
    if (start - lastDrain < interval) {
      clock.frame(drain);
      return;
    }
    lastDrain = start;
    try {
      // At least one per frame, so a slow block cannot stall the rest.
      do {
        waiting.shift()?.();
      } while (waiting.length > 0 && clock.now() - start < budget);
    } finally {
      // A block that failed to draw must not leave the others waiting for good.
      scheduled = waiting.length > 0;
      if (scheduled) clock.frame(drain);
    }
  };

  return {
    claim() {
      if (claimed || waiting.length > 0) return false;
      claimed = true;
      clock.post(endOfTask);
      return true;
    },
    wait(draw) {
      waiting.push(draw);
      if (!scheduled) {
        scheduled = true;
        clock.frame(drain);
      }
      return () => {
        const at = waiting.indexOf(draw);
        if (at >= 0) waiting.splice(at, 1);
      };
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

const pacer = createPacer();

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
