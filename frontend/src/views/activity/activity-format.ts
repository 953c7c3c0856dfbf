// How the activity record reads on screen: decision and outcome badges, durations, times, and
// the filter as it lives in the address.
import type { ActivityEntry, ActivityFilter } from "@/lib/records";

export type Tone = "ok" | "warn" | "err" | "outline";

export interface Look {
  label: string;
  tone: Tone;
}

/** The record's decision texts, in the order the filter offers them. */
export const decisions: ReadonlyArray<{ value: string; look: Look }> = [
  { value: "asked: Run", look: { label: "Allowed once", tone: "ok" } },
  { value: "asked: Run everything this turn", look: { label: "Allowed for the turn", tone: "warn" } },
  { value: "turn approved", look: { label: "Turn approved", tone: "warn" } },
  { value: "denied", look: { label: "Denied", tone: "err" } },
  { value: "no window to ask in", look: { label: "No window to ask", tone: "err" } },
  { value: "refused: sudo", look: { label: "Refused: sudo", tone: "err" } },
];

/** Green when the user allowed it once, amber when the turn was approved, red when refused. */
export function decisionLook(decision: string): Look {
  return decisions.find((d) => d.value === decision)?.look ?? { label: decision || "Not asked", tone: "outline" };
}

/** Whether the command ran at all: "" stands for "it did not". */
export function ran(entry: Pick<ActivityEntry, "exit">): boolean {
  return entry.exit !== "" && entry.exit !== null && entry.exit !== undefined;
}

/** Green for exit 0, red for any other end, quiet when it never ran. */
export function outcomeLook(entry: Pick<ActivityEntry, "exit">): Look {
  const { exit } = entry;
  if (!ran(entry)) return { label: "Not run", tone: "outline" };
  if (typeof exit === "number") return { label: `Exit ${exit}`, tone: exit === 0 ? "ok" : "err" };
  const text = String(exit);
  return { label: text.charAt(0).toUpperCase() + text.slice(1), tone: "err" };
}

/** "15 ms", "1.2 s", "2 min 3 s"; a dash when the command did not run. */
export function durationText(entry: Pick<ActivityEntry, "exit" | "ms">): string {
  if (!ran(entry)) return "—";
  const ms = Math.max(0, Math.round(entry.ms));
  if (ms < 1000) return `${ms} ms`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(1)} s`;
  const s = Math.round(ms / 1000);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h > 0) return `${h} h ${m} min`;
  return `${m} min ${s % 60} s`;
}

/** "12 bytes", "3.4 KB", "98.9 MB", as the shell reports cut output. */
export function sizeText(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${(bytes / 1e6).toFixed(1)} MB`;
  if (bytes >= 1e3) return `${(bytes / 1e3).toFixed(1)} KB`;
  return `${bytes} ${bytes === 1 ? "byte" : "bytes"}`;
}

/** "just now", "5 min ago", "3 h ago", "yesterday", "4 days ago", then the date. */
export function relativeTime(time: string, now: number = Date.now()): string {
  const t = Date.parse(time);
  if (Number.isNaN(t)) return time;
  const s = Math.round((now - t) / 1000);
  if (s < 45) return "just now";
  if (s < 3600) return `${Math.max(1, Math.round(s / 60))} min ago`;
  if (s < 86_400) return `${Math.round(s / 3600)} h ago`;
  const days = Math.floor(s / 86_400);
  if (days === 1) return "yesterday";
  if (days < 7) return `${days} days ago`;
  const d = new Date(t);
  const sameYear = d.getFullYear() === new Date(now).getFullYear();
  return d.toLocaleDateString(undefined, { day: "numeric", month: "short", year: sameYear ? undefined : "numeric" });
}

/** The exact moment in the user's own zone, to the second. */
export function exactTime(time: string): string {
  const t = Date.parse(time);
  if (Number.isNaN(t)) return time;
  return new Date(t).toLocaleString(undefined, { dateStyle: "full", timeStyle: "long" });
}

// Characters that change how the text around them looks, or hide: bidirectional overrides and
// isolates, zero-width characters, the byte-order mark.
const hidden = /[\u0000-\u0008\u000b-\u001f\u007f\u200b-\u200f\u202a-\u202e\u2060-\u2064\u2066-\u2069\ufeff]/g;

const controlNames = [
  "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "TAB", "LF", "VT", "FF", "CR", "SO", "SI",
  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US",
];

/** A character that would act or hide if drawn as itself, shown by its name instead. */
export interface Mark {
  mark: string;
}

export type Piece = string | Mark;

function markFor(c: string): Mark {
  const code = c.charCodeAt(0);
  if (code < 0x20) return { mark: controlNames[code] };
  if (code === 0x7f) return { mark: "DEL" };
  return { mark: `U+${code.toString(16).toUpperCase().padStart(4, "0")}` };
}

/**
 * A command as it may be shown, so what is shown is what ran: control characters (ESC, CR, …)
 * and invisible or reordering characters become marks the view draws as small named tags, which
 * every font can draw and no typed text can pass for. Line breaks and tabs stay as they are;
 * `oneLine` turns line breaks into ↵.
 */
export function visiblePieces(command: string, oneLine = false): Piece[] {
  const pieces: Piece[] = [];
  const text = (t: string) => {
    if (t) pieces.push(oneLine ? t.replace(/\n/g, " ↵ ") : t);
  };
  let at = 0;
  for (const m of command.matchAll(hidden)) {
    text(command.slice(at, m.index));
    pieces.push(markFor(m[0]));
    at = m.index + m[0].length;
  }
  text(command.slice(at));
  return pieces;
}

export const emptyFilter: ActivityFilter = { text: "", where: "", decision: "", from: 0, to: 0 };

/** The filter the address holds: `q`, `where` and `decision`. */
export function filterFromParams(params: URLSearchParams): ActivityFilter {
  return {
    ...emptyFilter,
    text: params.get("q") ?? "",
    where: params.get("where") ?? "",
    decision: params.get("decision") ?? "",
  };
}

export function paramsFromFilter(filter: Pick<ActivityFilter, "text" | "where" | "decision">): URLSearchParams {
  const p = new URLSearchParams();
  if (filter.text) p.set("q", filter.text);
  if (filter.where) p.set("where", filter.where);
  if (filter.decision) p.set("decision", filter.decision);
  return p;
}

/** The Activity view showing the entries of one command as the agent wrote it. */
export function activityHref(command: string, where: string): string {
  const p = paramsFromFilter({ text: command, where, decision: "" });
  return `/activity?${p.toString()}`;
}

/**
 * Where an Assistant tool step's entries are listed: the shell's and SSH's commands, found by
 * their first line (a search box holds one line) and the place they ran; other tools run none.
 */
export function stepActivityHref(step: { toolName: string; input: unknown }): string | undefined {
  const input = (step.input ?? {}) as Record<string, unknown>;
  const [command, where] =
    step.toolName === "shellAccess"
      ? [input.script, "local"]
      : step.toolName === "sshRun"
        ? [input.command, input.sessionId]
        : [undefined, undefined];
  if (typeof command !== "string" || typeof where !== "string" || !where) return undefined;
  const first = command.split(/\r?\n/).find((l) => l.trim())?.trim() ?? "";
  if (!first) return undefined;
  return `#${activityHref(first.slice(0, 200), where)}`;
}
