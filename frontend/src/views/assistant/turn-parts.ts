// How a turn's result divides into what the transcript shows.
import type { RunResult, Step } from "@/agent/records";
import { isCardTool } from "./cards/card-data";

/** While a turn streams, the tool group lists only this many of its latest steps. */
export const STREAMING_STEPS = 5;

/** "1 tool call", "2 tool calls": an "s" only above one. */
export function counted(count: number, word: string): string {
  return `${count} ${word}${count > 1 ? "s" : ""}`;
}

export interface TurnParts {
  /** Every step, cards included. */
  steps: readonly Step[];
  cards: readonly Step[];
  /** The steps that are not cards. */
  tools: readonly Step[];
}

const NONE: readonly Step[] = [];

export function turnParts(result: RunResult | null | undefined): TurnParts {
  const steps = result?.steps ?? NONE;
  const cards: Step[] = [];
  const tools: Step[] = [];
  for (const s of steps) (isCardTool(s.toolName) ? cards : tools).push(s);
  return { steps, cards, tools };
}

/** "Working…", then with the count of all steps so far. */
export function workingLabel(stepCount: number): string {
  return stepCount > 0 ? `Working… (${counted(stepCount, "tool call")})` : "Working…";
}

/** The steps the group lists: all of them, or while streaming only the latest few. */
export function listedSteps(tools: readonly Step[], streaming: boolean): readonly Step[] {
  return streaming && tools.length > STREAMING_STEPS ? tools.slice(-STREAMING_STEPS) : tools;
}

/** JSON indented by two spaces; a value JSON cannot carry (undefined) shows as "null". */
export function prettyJson(value: unknown): string {
  return JSON.stringify(value, null, 2) ?? "null";
}

/** How a step's output is drawn: text and structured values as JSON code, anything else plainly. */
export function outputView(output: unknown): { kind: "code"; code: string } | { kind: "plain"; text: string } | null {
  if (output === undefined) return null;
  if (typeof output === "string") return { kind: "code", code: output };
  if (typeof output === "object" && output !== null) return { kind: "code", code: prettyJson(output) };
  return { kind: "plain", text: String(output) };
}

/** "Thought for N seconds": whole seconds, rounded up. */
export function thoughtLabel(ms: number | null): string {
  if (ms === null) return "Thought for a few seconds";
  const n = Math.max(1, Math.ceil(ms / 1000));
  return `Thought for ${n} seconds`;
}
