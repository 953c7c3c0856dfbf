// One direct turn's model calls: streams OpenRouter's chat API through the AI SDK and runs the
// tools the model calls, at most fifteen model calls per turn. Free of the page's services, so it
// runs in the engine's worker as well as in the page.
import { createOpenRouter } from "@openrouter/ai-sdk-provider";
import { stepCountIs, streamText, wrapLanguageModel, type LanguageModelMiddleware, type Tool as AiTool } from "ai";
import { errorText } from "@/lib/error-text";
import {
  completedResult,
  failedStep,
  partialResult,
  runningStep,
  succeededStep,
  type ModelMessage,
  type RunResult,
  type Step,
} from "./records";

export const MODEL_CALL_LIMIT = 15;

/** Everything a turn needs from the page, gathered before it starts. */
export interface DirectJob {
  apiKey: string;
  modelId: string;
  /** Where the chat API lives; OpenRouter's own address when absent. */
  baseURL?: string;
  system: string;
  messages: ModelMessage[];
}

/** Hears of each change as it streams in. */
export interface DirectListener {
  text(piece: string): void;
  reasoning(piece: string): void;
  /** The turn's tool calls whenever one starts or ends; the listener may keep the array. */
  steps(steps: Step[]): void;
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

/** Text arriving in pieces; joined once per reading, and kept joined until the next piece. */
export class Chunks {
  private pieces: string[] = [];

  push(piece: string): void {
    if (piece !== "") this.pieces.push(piece);
  }

  join(): string {
    if (this.pieces.length > 1) this.pieces = [this.pieces.join("")];
    return this.pieces[0] ?? "";
  }
}

/** A turn's answer, reasoning and steps as they stream in; a result is built only when asked. */
export class TurnProgress implements DirectListener {
  private readonly answer = new Chunks();
  private readonly thought = new Chunks();
  private current: Step[] = [];

  text(piece: string): void {
    this.answer.push(piece);
  }

  reasoning(piece: string): void {
    this.thought.push(piece);
  }

  steps(steps: Step[]): void {
    this.current = steps;
  }

  /** What has streamed so far, with `messages` as the history. */
  result(messages: ModelMessage[]): RunResult {
    return partialResult(messages, this.parts());
  }

  parts(): Pick<RunResult, "text" | "reasoning" | "steps"> {
    return { text: this.answer.join(), reasoning: this.thought.join(), steps: this.current.map((s) => ({ ...s })) };
  }
}

/**
 * Runs the turn, gathering it into `progress` and telling `listener` of each change. Resolves
 * with the final result, or at once with the partial one when `abortSignal` fires; errors the API
 * reports are thrown.
 */
export async function streamDirect(
  job: DirectJob,
  tools: Record<string, AiTool>,
  abortSignal?: AbortSignal,
  listener?: DirectListener,
  progress: TurnProgress = new TurnProgress(),
): Promise<RunResult> {
  const { messages } = job;
  const openrouter = createOpenRouter({ apiKey: job.apiKey, ...(job.baseURL ? { baseURL: job.baseURL } : {}) });
  const model = wrapLanguageModel({ model: openrouter.chat(job.modelId), middleware: keepStreamedArguments });

  const steps: Step[] = [];
  const stepsChanged = () => {
    progress.steps(steps);
    listener?.steps(steps.slice());
  };
  const update = (index: number, change: (step: Step) => Step) => {
    if (index < 0) return;
    steps[index] = change(steps[index]);
    stepsChanged();
  };
  const indexOf = (id: string) => steps.findIndex((s) => s.id === id);

  const result = streamText({
    model,
    system: job.system,
    messages,
    tools,
    abortSignal,
    stopWhen: stepCountIs(MODEL_CALL_LIMIT),
    onError: () => {}, // errors arrive on the stream below and are thrown from there
  });

  // The stream notices an abort only at its next part, which a running command may hold back
  // for minutes; the turn ends the moment the signal fires. One listener wakes whichever read
  // is waiting: racing every read against one long-lived promise would keep each part alive
  // until the turn ends.
  let wake: (() => void) | null = null;
  const onAbort = () => wake?.();
  abortSignal?.addEventListener("abort", onAbort);

  const parts = result.fullStream[Symbol.asyncIterator]();
  // Every getter of the result tees its stream and keeps the other branch for the next getter;
  // with no further reader, that branch would hold every part of the turn.
  releaseSpareBranch(result);
  const read = () =>
    new Promise<IteratorResult<unknown> | "aborted">((resolve, reject) => {
      if (abortSignal?.aborted) return resolve("aborted");
      wake = () => resolve("aborted");
      parts.next().then(resolve, reject);
    });
  try {
    for (;;) {
      const next = await read();
      if (next === "aborted") return progress.result(messages);
      if (next.done) break;
      const part = next.value as StreamPart;
      switch (part.type) {
        case "text-delta":
          progress.text(part.text);
          listener?.text(part.text);
          break;
        case "reasoning-delta":
          progress.reasoning(part.text);
          listener?.reasoning(part.text);
          break;
        case "tool-call":
          steps.push(runningStep(part.toolCallId, part.toolName, part.input));
          stepsChanged();
          break;
        case "tool-result":
          update(indexOf(part.toolCallId), (s) => succeededStep(s, part.output));
          break;
        case "tool-error":
          update(indexOf(part.toolCallId), (s) => failedStep(s, errorText(part.error)));
          break;
        case "abort":
          return progress.result(messages);
        case "error":
          throw part.error;
        default:
          continue;
      }
    }
  } finally {
    wake = null;
    abortSignal?.removeEventListener("abort", onAbort);
  }
  if (abortSignal?.aborted) return progress.result(messages);
  const { messages: produced } = await result.response;
  return completedResult(messages, produced, progress.parts());
}

/**
 * Cancels the branch the result keeps after a stream was taken from it. The result's promises
 * (`response`, `steps`) are settled upstream of the split and do not need it.
 */
function releaseSpareBranch(result: object): void {
  const spare = (result as { baseStream?: unknown }).baseStream;
  if (spare instanceof ReadableStream) void spare.cancel().catch(() => {});
}
