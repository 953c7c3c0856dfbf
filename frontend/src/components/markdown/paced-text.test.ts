import { describe, expect, it } from "vitest";
import { paceCut } from "./paced-text";

const answer = ["# Title", "", "First paragraph.", "", "```sh", "echo a", "", "echo b", "```", "", "- one", "- two", "", "Last"].join("\n");
const after = (marker: string) => answer.indexOf(marker) + marker.length;

describe("paceCut", () => {
  it.each([
    ["two blocks from the start", 0, 2, after("First paragraph.\n\n")],
    ["one block from the start", 0, 1, after("# Title\n\n")],
    // The blank line inside the fence closes nothing: the code block is cut whole.
    ["the code block whole", after("First paragraph.\n\n"), 1, after("```\n\n")],
    ["the list next", after("```\n\n"), 1, after("- two\n\n")],
    ["an open last block is drawn as it is", after("- two\n\n"), 2, answer.length],
    ["more blocks than there are", 0, 50, answer.length],
    ["from beyond the text", answer.length + 10, 2, answer.length],
  ])("%s", (_, from, blocks, want) => {
    expect(paceCut(answer, from, blocks)).toBe(want);
  });

  it("an unclosed fence holds everything after it together", () => {
    const text = "Intro\n\n```js\nconst a = 1;\n\nconst b = 2;\n\nmore";
    expect(paceCut(text, 0, 1)).toBe("Intro\n\n".length);
    expect(paceCut(text, "Intro\n\n".length, 1)).toBe(text.length);
  });

  it("a fence closes only with its own kind and length", () => {
    const text = "````\n```\n\ninside\n````\n\nafter\n\nend";
    expect(paceCut(text, 0, 1)).toBe(text.indexOf("after"));
  });

  it("grows with the text and never goes back", () => {
    let from = 0;
    let text = "";
    const parts = answer.split(/(?<=\n)/);
    for (const part of parts) {
      text += part;
      const cut = paceCut(text, from, 1);
      expect(cut).toBeGreaterThanOrEqual(from);
      from = cut;
    }
    expect(from).toBeLessThanOrEqual(answer.length);
  });
});
