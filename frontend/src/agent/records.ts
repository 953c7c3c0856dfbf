// The record every agent engine reports a turn with, and the history rule the next turn
// relies on.
import type { ModelMessage } from "ai";

export type { ModelMessage };

export type StepState = "input-available" | "output-available" | "output-error";

/** One tool call of a turn. */
export interface Step {
  /** The tool call's id. */
  id: string;
  /** The tool's name, without any harness prefix. */
  toolName: string;
  input: unknown;
  /** Absent until the call ends. */
  output?: unknown;
  state: StepState;
  /** Present only with "output-error". */
  errorText?: string;
}

/** What an engine yields, as updates while it runs and as its final value. */
export interface RunResult {
  /** The answer so far, markdown. */
  text: string;
  /** Reasoning or thinking text so far; "" when there is none. */
  reasoning: string;
  /** Tool calls in the order they first appeared. */
  steps: Step[];
  /** The history to send with the next turn. */
  messages: ModelMessage[];
  /** The harness's own session id, for resuming it next turn; absent for the direct engine. */
  harnessSessionId?: string;
}

/**
 * How an engine reports progress: a way to build the turn's result so far, called only when the
 * result is wanted. Deltas arrive far faster than anything shows them, so building a result per
 * delta would be mostly garbage.
 */
export type Progress = () => RunResult;

/**
 * The history for a new turn: the previous turn's messages (the whole conversation so far)
 * followed by the new prompt.
 */
export function historyFor(previous: RunResult | null | undefined, prompt: string): ModelMessage[] {
  return [...(previous?.messages ?? []), { role: "user", content: prompt }];
}

/**
 * A progress or stopped-run result: it carries the history it was given unchanged, so a
 * stopped answer never becomes part of what the next turn sees.
 */
export function partialResult(given: ModelMessage[], progress: Partial<Omit<RunResult, "messages">> = {}): RunResult {
  return {
    text: progress.text ?? "",
    reasoning: progress.reasoning ?? "",
    steps: progress.steps ?? [],
    messages: given,
    ...(progress.harnessSessionId !== undefined ? { harnessSessionId: progress.harnessSessionId } : {}),
  };
}

/** A completed run's result: the given history extended by the answer's messages. */
export function completedResult(
  given: ModelMessage[],
  answer: ModelMessage[],
  progress: Partial<Omit<RunResult, "messages">> = {},
): RunResult {
  return { ...partialResult(given, progress), messages: [...given, ...answer] };
}

/** A running step: no output yet. */
export function runningStep(id: string, toolName: string, input: unknown): Step {
  return { id, toolName, input, state: "input-available" };
}

export function succeededStep(step: Step, output: unknown): Step {
  const { errorText: _dropped, ...rest } = step;
  return { ...rest, output, state: "output-available" };
}

export function failedStep(step: Step, errorText: string, output?: unknown): Step {
  return { ...step, state: "output-error", errorText, ...(output !== undefined ? { output } : {}) };
}
