// The direct engine: the page gathers the turn (key, model, system prompt) and a worker drives
// the model through OpenRouter's chat API; the tools it calls run here, against the bound services.
import { Settings, Skills, Tool } from "@/lib/services";
import type { UiSettings } from "@/lib/settings";
import { streamDirect, TurnProgress, type DirectJob } from "./direct-stream";
import { runOffThread, type WorkerLike } from "./direct-thread";
import type { ModelMessage, Progress, RunResult } from "./records";
import { systemPrompt } from "./system-prompt";
import { directTools, runTool, toolNames } from "./tools";

export { keepStreamedArguments, MODEL_CALL_LIMIT } from "./direct-stream";

export const DEFAULT_MODEL = "nvidia/nemotron-3-ultra-550b-a55b:free";

export class MissingApiKeyError extends Error {
  constructor() {
    super("No OpenRouter API key set. Add one in Settings.");
    this.name = "MissingApiKeyError";
  }
}

export interface DirectEngineOptions {
  /** Where the chat API lives; OpenRouter's own address when absent. */
  baseURL?: string;
  /** Starts the worker the turn streams in; null runs it in the page. */
  worker?: () => WorkerLike | null;
}

function startWorker(): WorkerLike | null {
  if (typeof Worker !== "function") return null;
  try {
    return new Worker(new URL("./direct-worker.ts", import.meta.url), { type: "module", name: "agent" }) as WorkerLike;
  } catch {
    return null;
  }
}

export async function runDirect(
  settings: UiSettings,
  messages: ModelMessage[],
  onUpdate?: (progress: Progress) => void,
  abortSignal?: AbortSignal,
  options: DirectEngineOptions = {},
): Promise<RunResult> {
  // Secrets and the approval of the previous turn end here, before anything else can run.
  await Tool.ClearRunSecrets();
  const apiKey = await Settings.GetAPIKey();
  if (!apiKey) throw new MissingApiKeyError();
  const job: DirectJob = {
    apiKey,
    modelId: settings.model || DEFAULT_MODEL,
    ...(options.baseURL ? { baseURL: options.baseURL } : {}),
    system: systemPrompt(await Skills.Catalog()),
    messages,
  };

  const inPage = () => {
    const progress = new TurnProgress();
    const partial = () => progress.result(messages);
    const changed = () => onUpdate?.(partial);
    const listener = { text: changed, reasoning: changed, steps: changed };
    return streamDirect(job, directTools({ signal: abortSignal }), abortSignal, listener, progress);
  };
  const worker = (options.worker ?? startWorker)();
  if (!worker) return inPage();
  return runOffThread(worker, { job, toolNames, runTool, onUpdate, abortSignal, fallback: inPage });
}
