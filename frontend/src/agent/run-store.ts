// The runs in progress across the interface, by key (a conversation id, or "overview"), and the
// error of a run its caller finished with one. Views subscribe to show activity and offer Stop.
import { useSyncExternalStore } from "react";

/** The key under which the Overview view registers its snapshot run. */
export const OVERVIEW_RUN = "overview";

export type RunEntry = { abort: () => void; error?: undefined } | { error: string; abort?: undefined };

export type Runs = Readonly<Record<string, RunEntry>>;

export class AgentRunStore {
  private current: Runs = {};
  private listeners = new Set<() => void>();

  /** A new record after every change. */
  get runs(): Runs {
    return this.current;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): Runs => this.current;

  /** Registers a run; replaces whatever the key held, an error included. */
  start(key: string, abort: () => void): void {
    this.set({ ...this.current, [key]: { abort } });
  }

  /** With an error text the key keeps only that error; otherwise the key is removed. */
  finish(key: string, error?: string): void {
    if (error) {
      this.set({ ...this.current, [key]: { error } });
      return;
    }
    if (!(key in this.current)) return;
    const { [key]: _gone, ...rest } = this.current;
    this.set(rest);
  }

  /** Aborts the key's run; an error entry or no entry does nothing. */
  stop(key: string): void {
    this.current[key]?.abort?.();
  }

  isRunning(key: string): boolean {
    const entry = this.current[key];
    return entry !== undefined && entry.error === undefined;
  }

  /** The error a finished run left under the key, if any. */
  errorOf(key: string): string | undefined {
    return this.current[key]?.error;
  }

  private set(next: Runs): void {
    this.current = next;
    for (const listener of [...this.listeners]) listener();
  }
}

/** The interface's one run table. */
export const agentRunStore = new AgentRunStore();

/** Re-renders the caller when the key starts or stops running. */
export function useIsRunning(key: string, store: AgentRunStore = agentRunStore): boolean {
  return useSyncExternalStore(store.subscribe, () => store.isRunning(key));
}

/** The whole run table, for views that show several runs. */
export function useAgentRuns(store: AgentRunStore = agentRunStore): Runs {
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}
