import { describe, expect, it } from "vitest";
import type { ConnectorStatus } from "@/lib/records";
import { maskKey } from "./api-key";
import { appendLine, connectorAction, connectorStatusText, linkify, OUTPUT_LINES } from "./connector-state";
import { modelLogoSlug, modelLogoUrl } from "./model-logo";

describe("maskKey", () => {
  it.each([
    ["fifteen characters whole", "sk-or-v1-abcdef", "sk-or-v1-abcdef"],
    ["sixteen as 12, dots and 3", "sk-or-v1-abcdefg", "sk-or-v1-abc...efg"],
    ["a real-length key", `sk-or-v1-${"0123456789abcdef".repeat(4)}`, "sk-or-v1-012...def"],
    ["an empty key", "", ""],
  ])("%s", (_what, key, shown) => {
    expect(maskKey(key)).toBe(shown);
  });
});

describe("model logos", () => {
  it.each([
    ["anthropic/claude-sonnet-4", "anthropic"],
    ["x-ai/grok-4", "xai"],
    ["meta-llama/llama-4-maverick", "llama"],
    ["mistralai/mistral-large", "mistral"],
    ["z-ai/glm-4.6", "zai"],
    ["openrouter/auto", "openrouter"],
    ["no-slash", "no-slash"],
  ])("%s → %s", (id, slug) => {
    expect(modelLogoSlug(id)).toBe(slug);
  });

  it("keeps a hostile id inside the path of the logo's address", () => {
    expect(modelLogoUrl('evil?x="#<b>/m')).toBe("https://models.dev/logos/evil%3Fx%3D%22%23%3Cb%3E.svg");
  });
});

describe("connector rows", () => {
  const status = (installed: boolean, checked: boolean, authenticated: boolean): ConnectorStatus => ({
    name: "vercel",
    displayName: "Vercel",
    installed,
    checked,
    authenticated,
    version: "",
  });

  it.each([
    [status(false, false, false), "Not installed", "install"],
    [status(false, true, false), "Not installed", "install"],
    [status(true, false, false), "Installed · sign-in not checked", "check"],
    [status(true, true, true), "Connected", "check"],
    [status(true, true, false), "Installed, not connected", "connect"],
  ])("%o says %j and offers %s", (c, text, action) => {
    expect(connectorStatusText(c)).toBe(text);
    expect(connectorAction(c)).toBe(action);
  });

  it("keeps only the last lines of output", () => {
    let lines: string[] = [];
    for (let i = 1; i <= 15; i++) lines = appendLine(lines, `line ${i}`);
    expect(lines).toHaveLength(OUTPUT_LINES);
    expect(lines[0]).toBe("line 4");
    expect(lines.at(-1)).toBe("line 15");
  });

  it.each([
    ["no address here", [{ text: "no address here" }]],
    [
      "Visit https://vercel.com/login?next=%2F to sign in",
      [{ text: "Visit " }, { text: "https://vercel.com/login?next=%2F", href: "https://vercel.com/login?next=%2F" }, { text: " to sign in" }],
    ],
    [
      'open "HTTP://a.example/x"<b> and http://b.example',
      [
        { text: 'open "' },
        { text: "HTTP://a.example/x", href: "HTTP://a.example/x" },
        { text: '"<b> and ' },
        { text: "http://b.example", href: "http://b.example" },
      ],
    ],
    ["javascript:alert(1) ftp://x.example", [{ text: "javascript:alert(1) ftp://x.example" }]],
  ])("links the addresses in %j", (line, segments) => {
    expect(linkify(line)).toEqual(segments);
  });
});
