// Every conversation the page has seen, by id. Each change makes a new map and a new list so
// views holding the old ones see the change by identity.
import type { RunResult } from "@/agent/records";

export interface Turn {
  id: string;
  prompt: string;
  /** null when created; absent when the run failed before its first update. */
  result?: RunResult | null;
  hidden: boolean;
  title?: string;
  provider: string;
}

/** The key of the conversation that has no id yet. */
export const NEW_CONVERSATION = "new";

type Transcripts = ReadonlyMap<string, readonly Turn[]>;

class TranscriptStore {
  private map: Transcripts = new Map();
  private listeners = new Set<() => void>();

  get transcripts(): Transcripts {
    return this.map;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): Transcripts => this.map;

  setTurns(id: string, turns: readonly Turn[]): void {
    this.update((m) => m.set(id, [...turns]));
  }

  patchTurns(id: string, change: (turns: readonly Turn[]) => readonly Turn[]): void {
    this.update((m) => m.set(id, [...change(this.map.get(id) ?? [])]));
  }

  forget(id: string): void {
    if (!this.map.has(id)) return;
    this.update((m) => m.delete(id));
  }

  private update(mutate: (next: Map<string, readonly Turn[]>) => void): void {
    const next = new Map(this.map);
    mutate(next);
    this.map = next;
    for (const listener of [...this.listeners]) listener();
  }
}

export const transcriptStore = new TranscriptStore();
