// Changes made just before a frame is drawn cost one style, layout and paint. A change made in
// a task between frames costs two when the pointer rests on the page: the browser brings layout
// up to date at the start of the next frame to find what is under the pointer, then lays the
// page out again after that frame's callbacks change it.

/** Whether code is running in the animation-frame callbacks of a frame (or their microtasks). */
let inFrame = false;
/** When the current frame's callbacks began, as `performance.now()`. */
let frameBegan = 0;
/** Changes handed to the next frame and not yet made. */
let pending = 0;

export function inAnimationFrame(): boolean {
  return inFrame;
}

/** When the work of the current frame's callbacks began; now, outside them. */
export function frameStart(): number {
  return inFrame ? frameBegan : performance.now();
}

/** Whether a change waits for the next frame: work of the page's own can join it then. */
export function changeComing(): boolean {
  return pending > 0;
}

/** How long a change waits for a frame before it is made anyway: a hidden window draws none. */
export const FRAME_FALLBACK_MS = 250;

/**
 * Runs `run` among the next frame's callbacks, or after FRAME_FALLBACK_MS in a task of its own
 * when no frame comes. Returns a cancel.
 */
export function beforeNextFrame(run: () => void): () => void {
  let done = false;
  let raf = 0;
  pending++;
  const finish = () => {
    done = true;
    pending--;
  };
  const timer = setTimeout(() => go(false), FRAME_FALLBACK_MS);
  const go = (framed: boolean) => {
    if (done) return;
    finish();
    clearTimeout(timer);
    if (framed) openFrame();
    run();
  };
  if (typeof requestAnimationFrame === "function") raf = requestAnimationFrame(() => go(true));
  return () => {
    if (!done) finish();
    clearTimeout(timer);
    if (raf) cancelAnimationFrame(raf);
  };
}

/**
 * Marks the current frame's callbacks as running. The mark lasts until the next task, which
 * comes after the frame is drawn, so microtasks and later callbacks of the frame see it too.
 */
export function openFrame(): void {
  if (inFrame) return;
  inFrame = true;
  frameBegan = performance.now();
  const { port1, port2 } = new MessageChannel();
  port1.onmessage = () => {
    port1.close();
    inFrame = false;
  };
  port2.postMessage(null);
}
