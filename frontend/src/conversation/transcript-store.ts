// Every conversation the page has seen, by id. Each change makes a new map and a new list, so
// views holding the old ones see the change by identity and unchanged conversations don't redraw.
import type { Turn } from "./turn";

export type { Turn } from "./turn";

/** The key of the conversation that has no id yet; its list is always empty. */
export const NEW_CONVERSATION = "new";

export type Transcripts = ReadonlyMap<string, readonly Turn[]>;

const NO_TURNS: readonly Turn[] = Object.freeze([]);

export class TranscriptStore {
  private map: Transcripts = new Map();
  private listeners = new Set<() => void>();
  /** Deleted conversations: a run still ending in one must not bring it back. */
  private forgotten = new Set<string>();

  get transcripts(): Transcripts {
    return this.map;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): Transcripts => this.map;

  /** One conversation's turns; the same empty list for any conversation not held. */
  turnsOf(id: string): readonly Turn[] {
    return this.map.get(id) ?? NO_TURNS;
  }

  /** Sets a conversation's turns, as loaded or begun; a forgotten one is held again. */
  setTurns(id: string, turns: readonly Turn[]): void {
    this.forgotten.delete(id);
    this.update((m) => m.set(id, [...turns]));
  }

  /** Changes a held conversation's turns; a forgotten one stays forgotten. */
  patchTurns(id: string, change: (turns: readonly Turn[]) => readonly Turn[]): void {
    if (this.forgotten.has(id)) return;
    this.update((m) => m.set(id, [...change(this.map.get(id) ?? NO_TURNS)]));
  }

  /** Drops a deleted conversation; nothing of a run still ending in it is kept or saved. */
  forget(id: string): void {
    this.forgotten.add(id);
    if (!this.map.has(id)) return;
    this.update((m) => m.delete(id));
  }

  isForgotten(id: string): boolean {
    return this.forgotten.has(id);
  }

  private update(mutate: (next: Map<string, readonly Turn[]>) => void): void {
    const next = new Map(this.map);
    mutate(next);
    this.map = next;
    for (const listener of [...this.listeners]) listener();
  }
}

/** The page's one store of conversations. */
export const transcriptStore = new TranscriptStore();
