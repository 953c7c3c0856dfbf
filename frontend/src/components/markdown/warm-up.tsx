// The first answer to stream in a new window ran on cold script: the markdown parser, the
// highlighter and the renderer were compiled and their caches filled while the answer arrived,
// and its first seconds held the page far longer than any later answer did. A made-up answer,
// streamed through the same renderer outside the document in idle moments, does that work
// before anyone is waiting for it.
import * as React from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";

/** True inside the warm-up's renderer, so it is not taken for a real answer. */
export const WarmingUp = React.createContext(false);

export interface WarmUpClock {
  /** Runs `run` when the page is idle, with how many ms of that idle time are left. */
  idle(run: (left: () => number) => void): void;
}

const browserClock: WarmUpClock = {
  idle: (run) => {
    if (typeof requestIdleCallback === "function") requestIdleCallback((deadline) => run(() => deadline.timeRemaining()), { timeout: 2000 });
    else setTimeout(() => run(() => 0), 50);
  },
};

/** Characters added per step: about what one delivery brings at a fast model's pace. */
export const WARM_UP_STEP = 96;
/** Another step is taken in the same idle moment while more than this many ms of it are left. */
const STEP_MS = 10;

/** An answer with every kind of block an operations answer tends to hold. */
export function warmUpSample(sections = 10): string {
  const parts: string[] = [];
  for (let i = 1; i <= sections; i++) {
    parts.push(
      `## Check ${i}: web-${i}\n\n`,
      `The **nginx** service on \`web-${i}\` is *running*; the ~~old~~ new certificate expires in ${30 + i} days. Logs: https://example.com/logs/${i}.\n\n`,
      `- disk: ${40 + i}% used\n- memory: ${i} GiB free\n  - swap: off\n\n`,
      `1. Rotate the logs\n2. Reload the service\n\n`,
      `| Mount | Used | Free |\n|---|---:|---:|\n| / | ${i}% | ${100 - i}% |\n| /var | ${2 * i}% | ${100 - 2 * i}% |\n\n`,
      i % 3 === 0
        ? '```json\n{ "host": "web-' + i + '", "ok": true, "ports": [80, 443] }\n```\n\n'
        : i % 3 === 1
          ? "```yaml\nservices:\n  web:\n    image: nginx:1.27\n    ports: [\"80:80\"]\n```\n\n"
          : "```bash\nsudo systemctl reload nginx\ndf -h /var | tail -n 1\n```\n\n",
      `> Nothing to do on web-${i} until the next check.\n\n`,
    );
  }
  return parts.join("");
}

let started = false;
/** Real answers streaming now: the warm-up waits for them to end. */
let streaming = 0;
/** The warm-up's next step, when it waits for real answers to end. */
let resume: (() => void) | undefined;

/** A real answer streams until the returned function is called; the warm-up waits meanwhile. */
export function holdWarmUp(): () => void {
  streaming++;
  let held = true;
  return () => {
    if (!held) return;
    held = false;
    if (--streaming > 0 || !resume) return;
    const next = resume;
    resume = undefined;
    next();
  };
}

type Renderer = React.ComponentType<{ children: string; streaming?: boolean }>;

/**
 * Streams `sample` through `Renderer`, a step per idle moment, into a root outside the document;
 * once per page, pausing while a real answer streams. Resolves when it is done.
 */
export function warmUp(Renderer: Renderer, clock: WarmUpClock = browserClock, sample = warmUpSample(), step = WARM_UP_STEP): Promise<void> {
  if (started) return Promise.resolve();
  started = true;
  let failed = false;
  // A warm-up is worth nothing if it fails, and no one should hear of it: what it would have
  // warmed is simply cold.
  const root = createRoot(document.createElement("div"), { onUncaughtError: () => void (failed = true) });
  let at = 0;
  return new Promise((resolve) => {
    const finish = () => {
      root.unmount();
      resolve();
    };
    const tick = (left: () => number) => {
      try {
        // At least one step per idle moment; more while its time lasts.
        do {
          if (at >= sample.length) return finish();
          if (streaming > 0) {
            resume = () => clock.idle(tick);
            return;
          }
          at = Math.min(sample.length, at + step);
          const more = at < sample.length;
          flushSync(() =>
            root.render(
              <WarmingUp.Provider value>
                <Renderer streaming={more}>{sample.slice(0, at)}</Renderer>
              </WarmingUp.Provider>,
            ),
          );
          if (failed) return finish();
        } while (left() > STEP_MS);
        clock.idle(tick);
      } catch {
        failed = true;
        finish();
      }
    };
    clock.idle(tick);
  });
}

/** For tests: lets a new warm-up run. */
export function resetWarmUp(): void {
  started = false;
  streaming = 0;
  resume = undefined;
}
