// A turn run by an agent program (claude, cursor-agent, opencode): the application starts the
// program and relays each output line as an event; the lines are decoded into the turn's result.
// The program keeps its own history, so only the newest prompt is sent.
import { on } from "@/lib/bridge";
import type { HarnessId } from "@/lib/records";
import { events, Harness, Tool } from "@/lib/services";
import { decodeLine, newTurnState, type HarnessTurnState } from "./harness-decoders";
import { completedResult, partialResult, type ModelMessage, type Progress, type RunResult } from "./records";

/**
 * The prompt is the last message's content: as is when text, else as JSON text (for no message
 * at all, the JSON text of "").
 */
export function promptOf(messages: readonly ModelMessage[]): string {
  if (messages.length === 0) return JSON.stringify("");
  const content = messages[messages.length - 1].content;
  return typeof content === "string" ? content : JSON.stringify(content);
}

function resultOf(state: HarnessTurnState, messages: ModelMessage[]): RunResult {
  return partialResult(messages, {
    text: state.text,
    reasoning: state.reasoning,
    steps: state.steps.map((s) => ({ ...s })),
    harnessSessionId: state.sessionId,
  });
}

export async function runHarness(
  provider: HarnessId,
  messages: ModelMessage[],
  harnessSessionId?: string,
  onUpdate?: (progress: Progress) => void,
  abortSignal?: AbortSignal,
): Promise<RunResult> {
  let state = newTurnState(harnessSessionId);
  // Stopped before the program was even asked for: nothing to cancel, nothing to start.
  if (abortSignal?.aborted) return resultOf(state, messages);

  const prompt = promptOf(messages);
  const runId = crypto.randomUUID();
  const cancel = () => void Tool.Cancel(runId).catch(() => {});
  abortSignal?.addEventListener("abort", cancel, { once: true });

  let cancelledAgain = false;
  const off = on(events.harness(runId), (payload: unknown) => {
    // A cancel sent before the application registered the run is lost; a line after the
    // abort proves the run exists, so ask once more.
    if (abortSignal?.aborted && !cancelledAgain) {
      cancelledAgain = true;
      cancel();
    }
    const next = decodeLine(provider, state, payload);
    if (!next) return; // not a line this decoder understands: no update
    state = next;
    const seen = next;
    onUpdate?.(() => resultOf(seen, messages));
  });

  try {
    await Harness.Run(provider, prompt, harnessSessionId ?? "", runId);
  } catch (error) {
    if (abortSignal?.aborted) return resultOf(state, messages);
    throw error;
  } finally {
    off();
    abortSignal?.removeEventListener("abort", cancel);
  }
  const final = resultOf(state, messages);
  return completedResult(messages, [{ role: "assistant", content: state.text }], final);
}
