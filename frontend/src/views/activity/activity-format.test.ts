import { describe, expect, it } from "vitest";
import {
  activityHref,
  decisionLook,
  durationText,
  filterFromParams,
  outcomeLook,
  paramsFromFilter,
  relativeTime,
  stepActivityHref,
  visiblePieces,
  type Piece,
} from "./activity-format";

describe("badges", () => {
  it.each([
    ["asked: Run", "Allowed once", "ok"],
    ["asked: Run everything this turn", "Allowed for the turn", "warn"],
    ["turn approved", "Turn approved", "warn"],
    ["denied", "Denied", "err"],
    ["no window to ask in", "No window to ask", "err"],
    ["refused: sudo", "Refused: sudo", "err"],
    ["something newer", "something newer", "outline"],
    ["", "Not asked", "outline"],
  ])("decision %j", (decision, label, tone) => {
    expect(decisionLook(decision)).toEqual({ label, tone });
  });

  it.each([
    [0, "Exit 0", "ok"],
    [3, "Exit 3", "err"],
    ["cancelled", "Cancelled", "err"],
    ["timed out after 120s", "Timed out after 120s", "err"],
    ["signal: KILL", "Signal: KILL", "err"],
    ["", "Not run", "outline"],
  ] as const)("outcome %j", (exit, label, tone) => {
    expect(outcomeLook({ exit })).toEqual({ label, tone });
  });
});

describe("what is shown is what ran", () => {
  // Marks as the view draws them: a tag of their own, here [NAME].
  const shown = (pieces: Piece[]) => pieces.map((p) => (typeof p === "string" ? p : `[${p.mark}]`)).join("");
  it.each([
    ["plain", "ls -la /var/log", "ls -la /var/log", "ls -la /var/log"],
    ["terminal escapes", "printf '\x1b[2J\x1b]0;x\x07'", "printf '[ESC][2J[ESC]]0;x[BEL]'", "printf '[ESC][2J[ESC]]0;x[BEL]'"],
    ["a carriage return hiding the start", "rm -rf ~\recho safe", "rm -rf ~[CR]echo safe", "rm -rf ~[CR]echo safe"],
    ["line breaks and tabs", "a\n\tb\r\n", "a\n\tb[CR]\n", "a ↵ \tb[CR] ↵ "],
    ["NUL and DEL", "a\u0000b\u007f", "a[NUL]b[DEL]", "a[NUL]b[DEL]"],
    ["a right-to-left override", "echo \u202egnp.exe", "echo [U+202E]gnp.exe", "echo [U+202E]gnp.exe"],
    ["zero-width and isolates", "r\u200bm \u2066x\u2069\ufeff", "r[U+200B]m [U+2066]x[U+2069][U+FEFF]", "r[U+200B]m [U+2066]x[U+2069][U+FEFF]"],
    ["ordinary Unicode stays", "echo héllo 日本 👋", "echo héllo 日本 👋", "echo héllo 日本 👋"],
  ])("%s", (_name, command, whole, line) => {
    expect(shown(visiblePieces(command))).toBe(whole);
    expect(shown(visiblePieces(command, true))).toBe(line);
  });

  it("typed text never passes for a mark", () => {
    expect(visiblePieces("echo [ESC] ␛ \\x1b")).toEqual(["echo [ESC] ␛ \\x1b"]);
  });
});

describe("durations and times", () => {
  it.each([
    [0, 0, "0 ms"],
    [0, 999, "999 ms"],
    [0, 1234, "1.2 s"],
    [0, 59_949, "59.9 s"],
    [0, 123_000, "2 min 3 s"],
    [0, 3_725_000, "1 h 2 min"],
    ["", 0, "—"],
  ] as const)("exit %j after %d ms", (exit, ms, want) => {
    expect(durationText({ exit, ms })).toBe(want);
  });

  const now = Date.parse("2026-03-10T12:00:00Z");
  it.each([
    ["2026-03-10T12:00:10Z", "just now"], // a clock a little ahead
    ["2026-03-10T11:59:30Z", "just now"],
    ["2026-03-10T13:00:00+01:00", "just now"], // the same instant in another zone
    ["2026-03-10T11:55:00Z", "5 min ago"],
    ["2026-03-10T09:00:00Z", "3 h ago"],
    ["2026-03-09T11:00:00Z", "yesterday"],
    ["2026-03-06T12:00:00Z", "4 days ago"],
    ["not a time", "not a time"],
  ])("%s", (time, want) => {
    expect(relativeTime(time, now)).toBe(want);
  });
  it("older than a week shows the date, with the year only when it differs", () => {
    expect(relativeTime("2026-02-01T12:00:00Z", now)).not.toMatch(/2026|ago/);
    expect(relativeTime("2025-02-01T12:00:00Z", now)).toMatch(/2025/);
  });
});

describe("the filter in the address", () => {
  it("round-trips, leaving out what is empty", () => {
    const params = paramsFromFilter({ text: "rm -rf /tmp/x && echo 'done'\n", where: "root@10.0.0.1:22", decision: "" });
    expect([...params.keys()]).toEqual(["q", "where"]);
    expect(filterFromParams(new URLSearchParams(params.toString()))).toEqual({
      text: "rm -rf /tmp/x && echo 'done'\n",
      where: "root@10.0.0.1:22",
      decision: "",
      from: 0,
      to: 0,
    });
  });
  it("a step links to its command and place", () => {
    const href = activityHref("df -h #&?=", "local");
    expect(href.startsWith("/activity?")).toBe(true);
    const back = filterFromParams(new URLSearchParams(href.slice("/activity?".length)));
    expect(back.text).toBe("df -h #&?=");
    expect(back.where).toBe("local");
  });

  // An Assistant step opens the entries of its command: the shell's and SSH's, by first line.
  it.each([
    ["a shell script", "shellAccess", { script: "df -h #&?=" }, "df -h #&?=", "local"],
    ["a script of several lines", "shellAccess", { script: "\n  set -e\r\nmake && make test\n" }, "set -e", "local"],
    ["a remote command", "sshRun", { sessionId: "root@10.0.0.1:22", command: "uptime" }, "uptime", "root@10.0.0.1:22"],
    ["a very long line", "shellAccess", { script: "x".repeat(5000) }, "x".repeat(200), "local"],
    ["a tool that runs nothing", "getCwd", {}, null, null],
    ["no command yet", "shellAccess", {}, null, null],
    ["an empty script", "shellAccess", { script: " \n " }, null, null],
    ["a remote command without its session", "sshRun", { command: "uptime" }, null, null],
    ["input that is not an object", "shellAccess", "ls", null, null],
  ])("%s", (_name, toolName, input, text, where) => {
    const href = stepActivityHref({ toolName, input });
    if (text === null) return expect(href).toBeUndefined();
    expect(href?.startsWith("#/activity?")).toBe(true);
    const back = filterFromParams(new URLSearchParams(href!.slice("#/activity?".length)));
    expect([back.text, back.where]).toEqual([text, where]);
  });
});
