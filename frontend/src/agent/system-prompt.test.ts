import { describe, expect, it } from "vitest";
import { systemPrompt } from "./system-prompt";

describe("system prompt", () => {
  it("is the rules, a blank line, the sudo and secrets rules, then the skills after two line breaks", () => {
    const catalog = "Skills you can load with useSkill:\n- korvane-vercel: deploy to Vercel";
    const withSkills = systemPrompt(catalog);
    const without = systemPrompt("");
    expect(without.startsWith("You are Korvane, an ops agent that manages remote servers over SSH.\n")).toBe(true);
    expect(without.endsWith("reading it back is not.\n")).toBe(true);
    expect(withSkills).toBe(`${without}\n\n${catalog}`);

    const [base, rules] = without.split("\n\nSUDO: remote only.");
    expect(base).not.toContain("\n\n");
    expect(rules).toBeDefined();
    for (const line of without.split("\n")) expect(line.length).toBeLessThanOrEqual(80);
  });

  it("carries the rules the agent must follow", () => {
    const prompt = systemPrompt("");
    for (const phrase of [
      "[SAFE]",
      "[CAUTION]",
      "[DESTRUCTIVE]",
      "Reply 'go' to run this, or tell me what to change.",
      "sudoAuth",
      "no -S, no -p",
      "secretRequest",
      "$SECRET_<NAME>",
      "wrangler secret put DATABASE_URL --text \"$SECRET_DATABASE_URL\"",
    ]) {
      expect(prompt).toContain(phrase);
    }
  });
});
