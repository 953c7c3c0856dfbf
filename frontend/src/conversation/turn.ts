// One turn of a conversation as the page holds it and as it is stored, and the conversation's
// name, which only its first turn decides.
import type { RunResult } from "@/agent/records";
import type { ProviderId } from "@/lib/records";

export interface Turn {
  id: string;
  /** The user's text; for a hidden turn, the machine-made prompt. */
  prompt: string;
  /** null when created; absent when the run failed before its first update. */
  result?: RunResult | null;
  /** The prompt is not shown in the transcript. */
  hidden: boolean;
  /** A name wished for the conversation; only the first turn's counts. */
  title?: string;
  /** The provider in force when the turn started. */
  provider: ProviderId | string;
}

/**
 * Each turn's stored text, kept while the turn object lives. Turns are never changed in place (a
 * change makes a new object), and a long conversation is saved at the start and end of every
 * turn: only the new turn is written out again.
 */
const storedText = new WeakMap<Turn, string>();

function turnText(t: Turn): string {
  let text = storedText.get(t);
  if (text === undefined) {
    text = JSON.stringify({
      id: t.id,
      prompt: t.prompt,
      ...(t.result !== undefined ? { result: t.result } : {}),
      hidden: t.hidden,
      ...(t.title !== undefined ? { title: t.title } : {}),
      provider: t.provider,
    });
    storedText.set(t, text);
  }
  return text;
}

/** The stored text: compact JSON, keys in a fixed order, absent values left out. */
export function turnsToText(turns: readonly Turn[]): string {
  return `[${turns.map(turnText).join(",")}]`;
}

/** Parses a stored conversation; turns stored without an id get a fresh one. */
export function turnsFromText(text: string): Turn[] {
  if (text === "") return [];
  const parsed: unknown = JSON.parse(text);
  if (parsed === null) return [];
  if (!Array.isArray(parsed)) throw new Error("The saved conversation is not a list of turns; it may be damaged.");
  return parsed.map((raw) => {
    const t = (raw && typeof raw === "object" ? raw : {}) as Partial<Turn>;
    return { ...t, id: typeof t.id === "string" && t.id !== "" ? t.id : crypto.randomUUID() } as Turn;
  });
}

export const NAME_LENGTH = 80;

/**
 * The conversation's name: the first turn's wished title, else "Deployment" for a hidden first
 * turn, else the start of the first prompt. `earlier` is the conversation before this turn.
 */
export function conversationName(earlier: readonly Turn[], prompt: string, hidden: boolean, title?: string): string {
  const first = earlier[0];
  const wished = first ? first.title : title;
  if (wished) return wished;
  if (first ? first.hidden : hidden) return "Deployment";
  // Counted in UTF-16 code units, as the stored names always were.
  return (first ? first.prompt : prompt).slice(0, NAME_LENGTH);
}
