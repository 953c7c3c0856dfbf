import { describe, expect, it } from "vitest";
import type { HighlightResult } from "streamdown";
import { cacheKey, codePlugin, grammarFor, highlightNow } from "./code-highlighter";

describe("curated grammars", () => {
  it.each([
    ["bash", "shellscript"],
    ["SH", "shellscript"],
    [" zsh ", "shellscript"],
    ["yml", "yaml"],
    ["Dockerfile", "docker"],
    ["terraform", "hcl"],
    ["tsx", "typescript"],
    ["json", "json"],
    ["brainfuck", null],
    ["cpp", null],
    ["", null],
    ["__proto__", null],
    ["constructor", null],
  ])("%j → %j", (fence, id) => {
    expect(grammarFor(fence)).toBe(id);
    expect(codePlugin.supportsLanguage(fence as never)).toBe(id !== null);
  });
});

describe("cache key", () => {
  it("tells apart code that differs only in its middle by its length, and same-length edits at the ends", () => {
    const base = "a".repeat(150) + "MIDDLE" + "b".repeat(150);
    expect(cacheKey("bash", base, ["l", "d"])).toBe(cacheKey("bash", "a".repeat(150) + "MIDDLE" + "b".repeat(150), ["l", "d"]));
    expect(cacheKey("bash", base, ["l", "d"])).not.toBe(cacheKey("bash", base.replace("MIDDLE", "MIDDLE!"), ["l", "d"]));
    expect(cacheKey("bash", base, ["l", "d"])).not.toBe(cacheKey("bash", "x" + base.slice(1), ["l", "d"]));
    expect(cacheKey("bash", base, ["l", "d"])).not.toBe(cacheKey("yaml", base, ["l", "d"]));
  });
});

describe("highlighting", () => {
  const highlight = (code: string, language: string) =>
    new Promise<HighlightResult>((resolve) => {
      const now = codePlugin.highlight({ code, language: language as never, themes: ["github-light", "github-dark"] }, resolve);
      if (now) resolve(now);
    });

  it("loads a shipped grammar on first use and colours the code, then answers from the cache", async () => {
    const result = await highlight(`{"region": "eu-west-1", "replicas": 3}`, "json");
    const colours = new Set(result.tokens.flat().map((t) => JSON.stringify(t.htmlStyle ?? t.color)));
    expect(colours.size).toBeGreaterThan(1);
    expect(codePlugin.highlight({ code: `{"region": "eu-west-1", "replicas": 3}`, language: "json" as never, themes: ["github-light", "github-dark"] })).toBe(result);
  });

  it("once a grammar is loaded, new code is coloured at once, so a block draws once", async () => {
    const themes = ["github-light", "github-dark"] as const;
    expect(highlightNow({ code: "[x]\nname = 1", language: "toml" as never, themes: [...themes] })).toBeNull();
    await highlight("[a]\nb = 2", "toml");
    const now = highlightNow({ code: "[x]\nname = 1", language: "toml" as never, themes: [...themes] });
    expect(now?.tokens.flat().map((t) => t.content).join("")).toBe("[x]name = 1");
  });

  it("shows an unknown language as plain text", async () => {
    const result = await highlight("+[-->++<]>.", "brainfuck");
    expect(result.tokens.flat().map((t) => t.content).join("")).toBe("+[-->++<]>.");
    const colours = new Set(result.tokens.flat().map((t) => JSON.stringify(t.htmlStyle ?? t.color)));
    expect(colours.size).toBe(1);
  });
});
