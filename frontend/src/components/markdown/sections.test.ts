import { describe, expect, it } from "vitest";
import { cutSections, SECTION_BLOCKS, type Sections } from "./sections";

/** `n` host sections of five blocks each, as a long answer has them. */
function hosts(n: number, from = 1): string {
  let text = "";
  for (let i = from; i < from + n; i++) {
    text += `## Host ${i}\n\nAll **fine** on host-${i}.\n\n- disk: ${i}%\n- load: 0.${i}\n\n| A | B |\n|---|---|\n| ${i} | x |\n\n\`\`\`bash\ndf -h\n\n\nuptime\n\`\`\`\n\n`;
  }
  return text;
}

/** Feeds `text` in pieces of `step` characters, as a stream does, and returns every cut seen. */
function stream(text: string, step: number): Sections[] {
  const seen: Sections[] = [];
  let last: Sections | undefined;
  for (let end = step; end < text.length + step; end += step) {
    last = cutSections(text.slice(0, Math.min(end, text.length)), last);
    seen.push(last);
  }
  return seen;
}

describe("sections of a long answer", () => {
  it("are the text again, each but the first starting at a heading, none shorter than the minimum", () => {
    const text = hosts(30);
    const { parts, closed } = cutSections(text);
    expect(parts.join("")).toBe(text);
    expect(parts.length).toBeGreaterThan(3);
    expect(closed).toBe(text.length - parts.at(-1)!.length);
    for (const part of parts.slice(1)) expect(part).toMatch(/^## Host \d+\n/);
    // 24 blocks at least, so the fifth heading after a cut closes a section of 25.
    for (const part of parts.slice(0, -1)) expect(part.match(/^## /gm)).toHaveLength(Math.ceil((SECTION_BLOCKS + 1) / 5));
  });

  it.each([
    ["a short answer", "Just **one** paragraph.\n\n- and a list"],
    ["no headings", "para\n\n".repeat(100)],
    ["footnotes, which the parser keeps as one block", hosts(10) + "See [^1].\n\n" + hosts(10, 11) + "[^1]: the note\n"],
    ["link definitions, likewise", hosts(10) + "See [docs].\n\n" + hosts(10, 11) + "[docs]: https://example.com\n"],
  ])("%s stays one section", (_, text) => {
    expect(cutSections(text)).toEqual({ parts: [text], closed: 0 });
  });

  it.each([
    ["its hashes and a space", "## ", 2],
    ["its first words", "## Host 6 is", 2],
    ["hashes alone, which may yet be a tag", "##", 1],
    ["a tag", "#backups", 1],
    ["an indented line, which may belong to the list before", "   ## Host 6", 1],
  ])("a heading closes the section before it from %s on", (_, line, parts) => {
    expect(cutSections(hosts(5) + line).parts).toHaveLength(parts);
  });

  it("a streaming text that gains a link definition starts over as one section", () => {
    const cut = cutSections(hosts(10));
    expect(cut.parts.length).toBeGreaterThan(1);
    const text = hosts(10) + "[docs]: https://example.com\n";
    expect(cutSections(text, cut)).toEqual({ parts: [text], closed: 0 });
  });

  it.each([1, 7, 61])("streamed %i characters at a time, a closed section never changes and the end matches a fresh cut", (step) => {
    const text = hosts(40);
    const seen = stream(text, step);
    for (let i = 1; i < seen.length; i++) {
      const before = seen[i - 1].parts.slice(0, -1);
      expect(seen[i].parts.slice(0, before.length)).toEqual(before);
    }
    expect(seen.at(-1)!.parts).toEqual(cutSections(text).parts);
  });

  it("reuses the closed sections while the text grows, and starts over when it is replaced", () => {
    const first = cutSections(hosts(30));
    const grown = cutSections(hosts(31), first);
    expect(grown.parts.slice(0, -1).every((part, i) => part === first.parts[i])).toBe(true);
    const parsed: string[] = [];
    const spy = (text: string) => {
      parsed.push(text);
      return [text];
    };
    cutSections(hosts(31), first, spy);
    // Only the open section is parsed again, and a text too short to close one not at all.
    expect(parsed).toEqual([hosts(31).slice(first.closed)]);
    const justCut = cutSections(hosts(30) + "## Host 31 is");
    expect(justCut.parts.at(-1)).toBe("## Host 31 is");
    expect(cutSections(hosts(30) + "## Host 31 is up\n\nok", justCut, spy).parts.at(-1)).toBe("## Host 31 is up\n\nok");
    expect(cutSections("Just **one** paragraph.\n\n- and a list", undefined, spy).parts).toHaveLength(1);
    expect(parsed).toHaveLength(1);
    const other = "# Other\n\n" + hosts(30);
    expect(cutSections(other, grown).parts.join("")).toBe(other);
    expect(cutSections(other, grown).parts[0].startsWith("# Other")).toBe(true);
  });
});
