// Streaming updates arrive far faster than a transcript can redraw; the store takes at most one
// per interval, always the newest.

export interface Throttle<T> {
  /** Holds the value; the first push of a burst schedules one delivery `delay` ms later. */
  push(value: T): void;
  /** Delivers at once (the given value, else the one held) and drops the scheduled delivery. */
  flush(...value: [] | [T]): void;
  /** Whether any value was ever pushed or flushed. */
  readonly holding: boolean;
}

/**
 * `later` decides when a due delivery is made (at once by default); it returns a cancel. The
 * transcript hands its deliveries to the next frame.
 */
export function throttle<T>(
  delay: number,
  deliver: (value: T) => void,
  later: (run: () => void) => () => void = (run) => (run(), () => {}),
): Throttle<T> {
  let held: { value: T } | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let cancelLater: (() => void) | null = null;

  const fire = () => {
    timer = null;
    cancelLater = null;
    if (held) deliver(held.value);
  };

  return {
    push(value) {
      held = { value };
      timer ??= setTimeout(() => {
        cancelLater = later(fire);
      }, delay);
    },
    flush(...value) {
      if (value.length > 0) held = { value: value[0] as T };
      if (timer !== null) clearTimeout(timer);
      // A delivery still waiting for its moment would bring back an older value.
      cancelLater?.();
      fire();
    },
    get holding() {
      return held !== null;
    },
  };
}
