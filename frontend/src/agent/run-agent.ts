// The one entry point for running an agent turn: the provider in the settings picks the engine.
import { loadSettings } from "@/lib/settings";
import { runDirect, type DirectEngineOptions } from "./direct-engine";
import { runHarness } from "./harness-client";
import type { ModelMessage, Progress, RunResult } from "./records";

export { MissingApiKeyError } from "./direct-engine";

/**
 * Runs one turn with `messages` as the history (its last element is the new prompt). Resolves
 * with the final result, or with the partial one when `abortSignal` fires. `onUpdate` hears of
 * every change, with a way to build the result so far.
 */
export async function runAgent(
  messages: ModelMessage[],
  onUpdate?: (progress: Progress) => void,
  abortSignal?: AbortSignal,
  harnessSessionId?: string,
  options?: DirectEngineOptions,
): Promise<RunResult> {
  const settings = await loadSettings();
  if (settings.provider !== "openrouter") {
    return runHarness(settings.provider, messages, harnessSessionId, onUpdate, abortSignal);
  }
  return runDirect(settings, messages, onUpdate, abortSignal, options);
}
