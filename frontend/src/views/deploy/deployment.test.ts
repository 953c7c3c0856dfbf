import { describe, expect, it } from "vitest";
import {
  assistantHandOff,
  AUTO_TARGET,
  connectorTarget,
  conversationName,
  deploymentPrompt,
  serverTarget,
  targetSentence,
} from "./deployment";

describe("conversationName", () => {
  it.each([
    ["/Users/you/projects/shop/", "shop"],
    ["/Users/you/projects/shop", "shop"],
    ["C:\\code\\shop\\\\", "shop"],
    ["/home/you/Korvane/workspaces/my-app", "my-app"],
    ["shop", "shop"],
    ["/", "Deployment"],
    ["\\", "Deployment"],
    ["", "Deployment"],
  ])("%j gives %j", (folder, name) => {
    expect(conversationName(folder)).toBe(name);
  });
});

describe("the target sentence", () => {
  it("asks for a recommendation when Korvane decides", () => {
    expect(targetSentence(AUTO_TARGET)).toBe(
      "The user has not picked a target. Recommend one per service from what you find, and say why.",
    );
  });

  it("names a server with its user and address", () => {
    const server = { id: "1", name: "web-1", ipAddress: "203.0.113.7", port: "22", user: "deploy", keyPath: "/k" };
    expect(targetSentence(serverTarget(server))).toBe(
      "The user's preferred target is: web-1 (deploy@203.0.113.7) — put every service there that can actually run " +
        "there, and name the ones that can't and where they should go instead.",
    );
  });

  it("names a connector by its display name", () => {
    const vercel = { name: "vercel", displayName: "Vercel", installed: true, checked: false, authenticated: false, version: "" };
    expect(targetSentence(connectorTarget(vercel))).toMatch(/^The user's preferred target is: Vercel — /);
  });
});

describe("the deployment prompt", () => {
  it("starts in the given folder and carries the target sentence inside step 2", () => {
    const lines = deploymentPrompt("/home/you/Korvane/workspaces/shop", AUTO_TARGET).split("\n");
    expect(lines).toHaveLength(7);
    expect(lines[0]).toMatch(/^Deploy the project in the current working directory \(\/home\/you\/Korvane\/workspaces\/shop\)\. /);
    expect(lines[1]).toBe("");
    expect(lines.slice(2).map((l) => l.slice(0, 3))).toEqual(["1. ", "2. ", "3. ", "4. ", "5. "]);
    expect(lines[3]).toContain(
      `Say that plainly instead of working around it. ${targetSentence(AUTO_TARGET)} Do not write the same information`,
    );
  });

  it("travels to the Assistant intact, with the hidden flag and the name", () => {
    const prompt = deploymentPrompt("/tmp/a&b=c #1", AUTO_TARGET);
    const address = assistantHandOff(prompt, "a&b=c #1");
    const [path, query] = address.split("?");
    const params = new URLSearchParams(query);
    expect(path).toBe("/assistant");
    expect(params.get("prompt")).toBe(prompt);
    expect(params.get("hidden")).toBe("1");
    expect(params.get("name")).toBe("a&b=c #1");
  });
});
