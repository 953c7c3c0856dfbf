import { describe, expect, it } from "vitest";
import type { Config } from "./records";
import { loadSettings, normaliseProvider, saveSettings, setAgentModel, toUiSettings } from "./settings";
import { installFakeBridge } from "@/test/fake-bridge";

const stored: Config = {
  model: "anthropic/claude-sonnet-4",
  agentModels: { "claude-code": "opus", opencode: "" },
  provider: "claude-code",
  servers: [{ id: "s1", name: "web", ipAddress: "10.0.0.5", port: "", user: "deploy", keyPath: "/k" }],
  hideToolCalls: false,
  experimentalAck: ["cursor"],
};

/** A backend holding one config record, as Settings.Get/Set see it. */
function settingsBackend(initial: unknown) {
  let record = structuredClone(initial);
  const writes: unknown[] = [];
  const fake = installFakeBridge({
    "Settings.Get": () => structuredClone(record),
    "Settings.Set": (next: unknown) => {
      writes.push(next);
      record = structuredClone(next);
    },
  });
  return { fake, writes, current: () => record };
}

describe("provider normalisation", () => {
  it.each([
    ["claude-code", "claude-code"],
    ["cursor", "cursor"],
    ["opencode", "opencode"],
    ["openrouter", "openrouter"],
    ["", "openrouter"],
    [undefined, "openrouter"],
    [null, "openrouter"],
    ["Claude-Code", "openrouter"],
    ["gemini", "openrouter"],
    [42, "openrouter"],
  ])("%j → %s", (input, want) => {
    expect(normaliseProvider(input)).toBe(want);
  });
});

describe("loadSettings", () => {
  it("derives the interface's view, with defaults for the empty record", async () => {
    settingsBackend({ model: "", agentModels: null, provider: "", servers: null, hideToolCalls: false, experimentalAck: null });
    expect(await loadSettings()).toEqual({
      model: "",
      agentModels: {},
      provider: "openrouter",
      servers: [],
      showToolCalls: true,
      experimentalAck: [],
    });
    expect(toUiSettings({ ...stored, hideToolCalls: true })).toMatchObject({ showToolCalls: false, provider: "claude-code" });
  });

  it("passes the service's error on", async () => {
    installFakeBridge({
      "Settings.Get": () => {
        throw new Error("invalid character '}' looking for beginning of value");
      },
    });
    await expect(loadSettings()).rejects.toThrow("invalid character");
  });
});

describe("saveSettings", () => {
  it.each<[string, Parameters<typeof saveSettings>[0], Partial<Config>]>([
    ["showToolCalls false flips only hideToolCalls", { showToolCalls: false }, { hideToolCalls: true }],
    ["showToolCalls true", { showToolCalls: true }, { hideToolCalls: false }],
    ["provider", { provider: "opencode" }, { provider: "opencode" }],
    ["model cleared", { model: "" }, { model: "" }],
    ["acknowledgements", { experimentalAck: ["cursor", "opencode"] }, { experimentalAck: ["cursor", "opencode"] }],
  ])("%s: the rest of the stored record is written back unchanged", async (_name, partial, changed) => {
    const { writes } = settingsBackend(stored);
    await saveSettings(partial);
    expect(writes).toEqual([{ ...stored, ...changed }]);
  });

  it("keeps fields this interface does not know about", async () => {
    const { writes } = settingsBackend({ ...stored, futureField: { keep: true } });
    await saveSettings({ model: "x" });
    expect(writes[0]).toMatchObject({ futureField: { keep: true }, model: "x" });
  });

  it("reads the record afresh, so a change made meanwhile elsewhere survives", async () => {
    const { fake, writes } = settingsBackend(stored);
    const firstView = await loadSettings();
    fake.handle("Settings.Get", () => ({ ...stored, model: "changed-elsewhere" }));
    await saveSettings({ showToolCalls: !firstView.showToolCalls });
    expect(writes[0]).toMatchObject({ model: "changed-elsewhere", hideToolCalls: true });
  });
});

describe("setAgentModel", () => {
  it("sets one harness's model and keeps the others", async () => {
    const { current } = settingsBackend(stored);
    await setAgentModel("cursor", "gpt-5");
    expect((current() as Config).agentModels).toEqual({ "claude-code": "opus", opencode: "", cursor: "gpt-5" });
    await setAgentModel("claude-code", "");
    expect((current() as Config).agentModels).toEqual({ "claude-code": "", opencode: "", cursor: "gpt-5" });
  });

  it("starts a map when none was stored", async () => {
    const { current } = settingsBackend({ ...stored, agentModels: null });
    await setAgentModel("opencode", "anthropic/claude");
    expect((current() as Config).agentModels).toEqual({ opencode: "anthropic/claude" });
    expect(current()).toMatchObject({ model: stored.model, provider: stored.provider, servers: stored.servers });
  });
});
