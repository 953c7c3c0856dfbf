import { describe, expect, it } from "vitest";
import { DAY, daysUntil, formatAge, HOUR, MINUTE } from "./time";

const now = Date.parse("2026-03-10T12:00:00Z");
const iso = (ms: number) => new Date(ms).toISOString();

describe("formatAge", () => {
  it.each([
    ["59 seconds ago", iso(now - 59_000), "<1m"],
    ["61 seconds ago", iso(now - 61_000), "1m"],
    ["61 minutes ago", iso(now - 61 * MINUTE), "1h"],
    ["25 hours ago", iso(now - 25 * HOUR), "1d"],
    ["ten days ago, with an offset", "2026-02-28T14:00:00+02:00", "10d"],
    ["a time still to come", iso(now + HOUR), "<1m"],
    ["Unix seconds", (now - 3 * HOUR) / 1000, "3h"],
    ["zero seconds", 0, ""],
    ["an empty text", "", ""],
    ["a text that is no time", "yesterday-ish", ""],
  ])("%s gives %j", (_what, time, age) => {
    expect(formatAge(time, now)).toBe(age);
  });
});

describe("daysUntil", () => {
  it.each([
    ["ten days and an hour ahead", iso(now + 10 * DAY + HOUR), 10],
    ["during the last day", iso(now + 5 * HOUR), 0],
    ["an hour ago", iso(now - HOUR), -1],
    ["yesterday", iso(now - DAY), -1],
  ])("%s gives %i", (_what, time, days) => {
    expect(daysUntil(time, now)).toBe(days);
  });

  it.each(["", "not a date"])("gives nothing for %j", (text) => {
    expect(daysUntil(text, now)).toBeUndefined();
  });
});
