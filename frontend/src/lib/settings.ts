// The interface's view of the stored settings record and its two write helpers.
import type { Config, ProviderId, Server } from "./records";
import { Settings } from "./services";

export interface UiSettings {
  model: string;
  /** Harness id → model id; "" means the tool's own default. */
  agentModels: Record<string, string>;
  provider: ProviderId;
  servers: Server[];
  showToolCalls: boolean;
  experimentalAck: string[];
}

/** Any stored provider other than the three harness ids means the direct OpenRouter engine. */
export function normaliseProvider(stored: unknown): ProviderId {
  return stored === "claude-code" || stored === "cursor" || stored === "opencode" ? stored : "openrouter";
}

export function toUiSettings(config: Partial<Config> | null | undefined): UiSettings {
  const c = config ?? {};
  return {
    model: typeof c.model === "string" ? c.model : "",
    agentModels: c.agentModels && typeof c.agentModels === "object" ? { ...c.agentModels } : {},
    provider: normaliseProvider(c.provider),
    servers: Array.isArray(c.servers) ? c.servers : [],
    showToolCalls: !c.hideToolCalls,
    experimentalAck: Array.isArray(c.experimentalAck) ? c.experimentalAck : [],
  };
}

export async function loadSettings(): Promise<UiSettings> {
  return toUiSettings(await Settings.Get());
}

/**
 * Overlays the given fields on the record as stored now and writes the whole record back;
 * fields not given keep their stored values, including ones this interface does not know.
 */
export async function saveSettings(partial: Partial<UiSettings>): Promise<void> {
  const next: Config = { ...((await Settings.Get()) ?? ({} as Config)) };
  if (partial.model !== undefined) next.model = partial.model;
  if (partial.agentModels !== undefined) next.agentModels = partial.agentModels;
  if (partial.provider !== undefined) next.provider = partial.provider;
  if (partial.servers !== undefined) next.servers = partial.servers;
  if (partial.showToolCalls !== undefined) next.hideToolCalls = !partial.showToolCalls;
  if (partial.experimentalAck !== undefined) next.experimentalAck = partial.experimentalAck;
  await Settings.Set(next);
}

/** Sets the model of one harness and keeps the others' choices. */
export async function setAgentModel(harnessId: string, modelId: string): Promise<void> {
  const current = await loadSettings();
  await saveSettings({ agentModels: { ...current.agentModels, [harnessId]: modelId } });
}

