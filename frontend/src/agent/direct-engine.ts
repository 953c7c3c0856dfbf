// The direct engine: the page itself drives a model through OpenRouter's chat API and runs the
// tools it calls against the bound services, at most fifteen model calls per turn.
import { createOpenRouter } from "@openrouter/ai-sdk-provider";
import { stepCountIs, streamText, wrapLanguageModel, type LanguageModelMiddleware } from "ai";
import { Settings, Skills, Tool } from "@/lib/services";
import type { UiSettings } from "@/lib/settings";
import { errorText } from "@/lib/utils";
import {
  completedResult,
  failedStep,
  partialResult,
  runningStep,
  succeededStep,
  type ModelMessage,
  type Progress,
  type RunResult,
  type Step,
} from "./records";
import { systemPrompt } from "./system-prompt";
import { directTools } from "./tools";

export const DEFAULT_MODEL = "nvidia/nemotron-3-ultra-550b-a55b:free";
export const MODEL_CALL_LIMIT = 15;

export class MissingApiKeyError extends Error {
  constructor() {
    super("No OpenRouter API key set. Add one in Settings.");
    this.name = "MissingApiKeyError";
  }
}

export interface DirectEngineOptions {
  /** Where the chat API lives; OpenRouter's own address when absent. */
  baseURL?: string;
}

type StreamPart = { type: string; [key: string]: any };

/**
 * The provider turns tool arguments it cannot parse into "{}", which would run the tool with no
 * arguments at all. This puts back the text the model streamed, so the call fails to parse and
 * the model is told so, as with any other unparsable call.
 */
export const keepStreamedArguments: LanguageModelMiddleware = {
  specificationVersion: "v3",
  wrapStream: async ({ doStream }) => {
    const { stream, ...rest } = await doStream();
    const streamed = new Map<string, string>();
    const transform = new TransformStream<StreamPart, StreamPart>({
      transform(part, controller) {
        if (part.type === "tool-input-delta") {
          streamed.set(part.id, (streamed.get(part.id) ?? "") + part.delta);
        } else if (part.type === "tool-call") {
          const raw = streamed.get(part.toolCallId);
          if (raw !== undefined && raw.trim() !== "" && part.input === "{}" && !parses(raw)) {
            part = { ...part, input: raw };
          }
        }
        controller.enqueue(part);
      },
    });
    return { stream: (stream as ReadableStream<StreamPart>).pipeThrough(transform) as typeof stream, ...rest };
  },
};

function parses(text: string): boolean {
  try {
    JSON.parse(text);
    return true;
  } catch {
    return false;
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
  const modelId = settings.model || DEFAULT_MODEL;
  const apiKey = await Settings.GetAPIKey();
  if (!apiKey) throw new MissingApiKeyError();
  const system = systemPrompt(await Skills.Catalog());

  const openrouter = createOpenRouter({ apiKey, ...(options.baseURL ? { baseURL: options.baseURL } : {}) });
  const model = wrapLanguageModel({ model: openrouter.chat(modelId), middleware: keepStreamedArguments });

  // Deltas are gathered and joined only when a result is built.
  const text = new Chunks();
  const reasoning = new Chunks();
  const steps: Step[] = [];
  const progress = () => ({ text: text.join(), reasoning: reasoning.join(), steps: steps.map((s) => ({ ...s })) });
  const current: Progress = () => partialResult(messages, progress());
  const update = (index: number, change: (step: Step) => Step) => {
    if (index >= 0) steps[index] = change(steps[index]);
  };
  const indexOf = (id: string) => steps.findIndex((s) => s.id === id);

  const result = streamText({
    model,
    system,
    messages,
    tools: directTools({ signal: abortSignal }),
    abortSignal,
    stopWhen: stepCountIs(MODEL_CALL_LIMIT),
    onError: () => {}, // errors arrive on the stream below and are thrown from there
  });

  // The stream notices an abort only at its next part, which a running command may hold back
  // for minutes; the turn ends the moment the signal fires.
  let stopWaiting = () => {};
  const aborted = new Promise<"aborted">((resolve) => {
    if (abortSignal?.aborted) return resolve("aborted");
    stopWaiting = () => abortSignal?.removeEventListener("abort", onAbort);
    const onAbort = () => resolve("aborted");
    abortSignal?.addEventListener("abort", onAbort, { once: true });
  });

  const parts = result.fullStream[Symbol.asyncIterator]();
  try {
    for (;;) {
      const next = await Promise.race([parts.next(), aborted]);
      if (next === "aborted") return current();
      if (next.done) break;
      const part = next.value as StreamPart;
      switch (part.type) {
        case "text-delta":
          text.push(part.text);
          break;
        case "reasoning-delta":
          reasoning.push(part.text);
          break;
        case "tool-call":
          steps.push(runningStep(part.toolCallId, part.toolName, part.input));
          break;
        case "tool-result":
          update(indexOf(part.toolCallId), (s) => succeededStep(s, part.output));
          break;
        case "tool-error":
          update(indexOf(part.toolCallId), (s) => failedStep(s, errorText(part.error)));
          break;
        case "abort":
          return current();
        case "error":
          throw part.error;
        default:
          continue;
      }
      onUpdate?.(current);
    }
  } finally {
    stopWaiting();
  }
  if (abortSignal?.aborted) return current();
  const { messages: produced } = await result.response;
  return completedResult(messages, produced, progress());
}

/** Text arriving in pieces; joined once per reading, and kept joined until the next piece. */
class Chunks {
  private pieces: string[] = [];

  push(piece: string): void {
    if (piece !== "") this.pieces.push(piece);
  }

  join(): string {
    if (this.pieces.length > 1) this.pieces = [this.pieces.join("")];
    return this.pieces[0] ?? "";
  }
}
