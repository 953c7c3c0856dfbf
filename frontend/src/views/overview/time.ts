// Ages and countdowns of the snapshot's times, as the dashboard writes them.

export const MINUTE = 60_000;
export const HOUR = 3_600_000;
export const DAY = 86_400_000;

/** Milliseconds since the epoch: a number is Unix seconds, a text a date-time. NaN when neither. */
function toMillis(time: number | string): number {
  if (typeof time === "number") return Number.isFinite(time) ? time * 1000 : NaN;
  if (typeof time !== "string" || time.trim() === "") return NaN;
  return Date.parse(time);
}

/** "3d", "5h", "12m" or "<1m" since `time`; "" when it is 0 or not a time. */
export function formatAge(time: number | string, now = Date.now()): string {
  const at = toMillis(time);
  if (!Number.isFinite(at) || at === 0) return "";
  const elapsed = Math.max(0, now - at);
  if (elapsed >= DAY) return `${Math.floor(elapsed / DAY)}d`;
  if (elapsed >= HOUR) return `${Math.floor(elapsed / HOUR)}h`;
  if (elapsed >= MINUTE) return `${Math.floor(elapsed / MINUTE)}m`;
  return "<1m";
}

/** Whole days left until `time`, rounded down (0 on the last day, negative once past). */
export function daysUntil(time: string, now = Date.now()): number | undefined {
  const at = toMillis(time);
  if (!Number.isFinite(at)) return undefined;
  return Math.floor((at - now) / DAY);
}
