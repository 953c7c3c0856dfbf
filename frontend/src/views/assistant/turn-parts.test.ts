import { describe, expect, it } from "vitest";
import type { Step } from "@/agent/records";
import { listedSteps, outputView, thoughtLabel, turnParts, workingLabel } from "./turn-parts";

const step = (i: number, toolName = "shellAccess"): Step => ({ id: `c${i}`, toolName, input: {}, state: "output-available" });

describe("turn parts", () => {
  it("separates the cards from the other steps, keeping the order of each", () => {
    const steps = [step(1), step(2, "proposePlan"), step(3, "sshRun"), step(4, "proposeProviders")];
    const parts = turnParts({ text: "", reasoning: "", steps, messages: [] });
    expect(parts.steps).toHaveLength(4);
    expect(parts.cards.map((s) => s.id)).toEqual(["c2", "c4"]);
    expect(parts.tools.map((s) => s.id)).toEqual(["c1", "c3"]);
    expect(turnParts(null).steps).toEqual([]);
  });

  it.each([
    [0, "Working…"],
    [1, "Working… (1 tool call)"],
    [2, "Working… (2 tool calls)"],
  ])("%d steps: %s", (n, label) => {
    expect(workingLabel(n)).toBe(label);
  });

  it("while streaming lists only the last five steps, afterwards all of them", () => {
    const twelve = Array.from({ length: 12 }, (_, i) => step(i + 1));
    expect(listedSteps(twelve, true).map((s) => s.id)).toEqual(["c8", "c9", "c10", "c11", "c12"]);
    expect(listedSteps(twelve, false)).toHaveLength(12);
    expect(listedSteps(twelve.slice(0, 3), true)).toHaveLength(3);
  });

  it.each([
    ["text", "ok\n", { kind: "code", code: "ok\n" }],
    ["object", { path: "/srv" }, { kind: "code", code: '{\n  "path": "/srv"\n}' }],
    ["list", [1], { kind: "code", code: "[\n  1\n]" }],
    ["number", 3, { kind: "plain", text: "3" }],
    ["null", null, { kind: "plain", text: "null" }],
    ["nothing yet", undefined, null],
  ])("a %s output", (_, output, view) => {
    expect(outputView(output)).toEqual(view);
  });

  it.each([
    [null, "Thought for a few seconds"],
    [200, "Thought for 1 seconds"],
    [4001, "Thought for 5 seconds"],
  ])("%s ms of thinking: %s", (ms, label) => {
    expect(thoughtLabel(ms)).toBe(label);
  });
});
