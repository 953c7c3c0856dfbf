import { describe, expect, it } from "vitest";
import { conversationName, turnsFromText, turnsToText, type Turn } from "./turn";

const turn = (over: Partial<Turn>): Turn => ({ id: "t", prompt: "p", result: null, hidden: false, provider: "openrouter", ...over });

describe("conversation name", () => {
  const long = "Deploy the web app to the new server and move the database over, then check everything twice".repeat(2);
  it.each<[string, Turn[], string, boolean, string | undefined, string]>([
    ["a first visible prompt", [], "Check disk space on web-1", false, undefined, "Check disk space on web-1"],
    ["the first 80 characters of a long prompt", [], long, false, undefined, long.slice(0, 80)],
    ["a wished title of the first turn", [], "Deploy ./shop", true, "shop", "shop"],
    ["a hidden first turn without title", [], "Deploy ./shop", true, undefined, "Deployment"],
    ["a hidden first turn with an empty title", [], "Deploy ./shop", true, "", "Deployment"],
    ["a later turn: the first turn's title, whatever its own", [turn({ title: "shop", hidden: true })], "and now?", false, "other", "shop"],
    ["a later turn after a hidden untitled first turn", [turn({ hidden: true, prompt: "machine prompt" })], "and now?", false, "other", "Deployment"],
    ["a later turn: the first turn's prompt, not its own", [turn({ prompt: "first question" })], "second question", true, "x", "first question"],
  ])("%s", (_name, earlier, prompt, hidden, title, want) => {
    expect(conversationName(earlier, prompt, hidden, title)).toBe(want);
  });

  it("counts UTF-16 code units", () => {
    const prompt = "🚀".repeat(50); // two units each
    expect(conversationName([], prompt, false)).toBe("🚀".repeat(40));
  });
});

describe("stored turns", () => {
  it("are written compact in a fixed key order, leaving out what is absent", () => {
    const text = turnsToText([
      { provider: "opencode", hidden: false, prompt: "hi", id: "a", result: null },
      { provider: "openrouter", title: "shop", hidden: true, prompt: "deploy", id: "b" },
    ]);
    expect(text).toBe(
      '[{"id":"a","prompt":"hi","result":null,"hidden":false,"provider":"opencode"},' +
        '{"id":"b","prompt":"deploy","hidden":true,"title":"shop","provider":"openrouter"}]',
    );
  });

  it("are written again when a turn changes, which makes a new turn object", () => {
    const t: Turn = { id: "a", prompt: "hi", hidden: false, provider: "openrouter" };
    expect(turnsToText([])).toBe("[]");
    expect(turnsToText([t])).toBe('[{"id":"a","prompt":"hi","hidden":false,"provider":"openrouter"}]');
    const done = { ...t, result: null };
    expect(turnsToText([done, t])).toBe(
      '[{"id":"a","prompt":"hi","result":null,"hidden":false,"provider":"openrouter"},{"id":"a","prompt":"hi","hidden":false,"provider":"openrouter"}]',
    );
  });

  it("read back with fresh ids where a turn has none, different on every load", () => {
    const stored = '[{"prompt":"old turn","result":null,"hidden":false,"provider":"openrouter"},{"id":"keep","prompt":"x","hidden":false,"provider":"cursor"}]';
    const first = turnsFromText(stored);
    const second = turnsFromText(stored);
    expect(first[0].id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(second[0].id).not.toBe(first[0].id);
    expect(first[1].id).toBe("keep");
    expect(first[0].prompt).toBe("old turn");
  });

  it.each([
    ["", []],
    ["null", []],
  ])("%j holds no turns", (text, want) => {
    expect(turnsFromText(text)).toEqual(want);
  });

  it.each(["{not json", '{"id":"a"}'])("%j is refused", (text) => {
    expect(() => turnsFromText(text)).toThrow();
  });
});
