// Which conversation the Assistant shows, and running a turn in it: the turn is added and saved,
// runs through the agent engine with its updates throttled into the store, and is saved again
// when it ends. A run belongs to its conversation, not to the view: it goes on, and keeps
// updating its own conversation, while the user looks elsewhere.
import { agentRunStore, type AgentRunStore } from "@/agent/run-store";
import { historyFor, type Progress, type RunResult } from "@/agent/records";
import { MissingApiKeyError, runAgent } from "@/agent/run-agent";
import { throttle } from "@/agent/throttle";
import { beforeNextFrame } from "@/lib/frame";
import { logError, notifyUser, reportError } from "@/lib/notices";
import { Sessions, SESSIONS_CHANGED } from "@/lib/services";
import { loadSettings } from "@/lib/settings";
import { NEW_CONVERSATION, transcriptStore, type TranscriptStore } from "./transcript-store";
import { conversationName, turnsFromText, turnsToText, type Turn } from "./turn";

/** Streaming results reach the store at most this often. */
export const UPDATE_INTERVAL_MS = 60;

/** The page address as the controller sees it. */
export interface Address {
  /** The `session` query parameter, or null. */
  session(): string | null;
  /** Replaces the whole query by `session=<id>`, without a new history entry. */
  replaceSession(id: string): void;
}

export interface ControllerState {
  /** null for the conversation not saved yet. */
  currentId: string | null;
  /** Created by a run whose id has not reached the address yet. */
  justCreated: string | null;
}

/** Saves the whole conversation; the sidebar reloads after a save that worked. */
export async function saveConversation(id: string, name: string, turns: readonly Turn[]): Promise<void> {
  try {
    await Sessions.Save(id, name, turnsToText(turns));
  } catch {
    return; // the conversation stays in memory; the next save tries again
  }
  window.dispatchEvent(new Event(SESSIONS_CHANGED));
}

export class ConversationController {
  private state: ControllerState = { currentId: null, justCreated: null };
  private listeners = new Set<() => void>();
  /** Conversations between run() and their registration as running. */
  private starting = new Set<string>();

  constructor(
    private readonly address: Address,
    private readonly transcripts: TranscriptStore = transcriptStore,
    private readonly runs: AgentRunStore = agentRunStore,
  ) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): ControllerState => this.state;

  get currentId(): string | null {
    return this.state.currentId;
  }

  /** The key of the current conversation in the stores. */
  get key(): string {
    return this.state.currentId ?? NEW_CONVERSATION;
  }

  get turns(): readonly Turn[] {
    return this.transcripts.turnsOf(this.key);
  }

  get isLoading(): boolean {
    return this.runs.isRunning(this.key);
  }

  /** The provider of the conversation's first turn. */
  get chatProvider(): string | undefined {
    return this.turns[0]?.provider;
  }

  /**
   * Follows the address's `session`. Fails when a stored conversation cannot be loaded; the
   * view then stays on what it showed.
   */
  async choose(session: string | null): Promise<void> {
    if (session !== null && session === this.state.currentId) {
      if (this.state.justCreated !== null) this.set({ justCreated: null });
      return;
    }
    if (session === null) {
      if (this.state.justCreated !== null) return; // the address is about to catch up
      this.showNew();
      return;
    }
    if (this.transcripts.transcripts.has(session)) {
      this.set({ currentId: session, justCreated: null });
      return;
    }
    const stored = await Sessions.Get(session);
    if (this.address.session() !== session || !stored?.id) return;
    const turns = turnsFromText(stored.messages ?? "");
    this.transcripts.setTurns(stored.id, turns);
    this.set({ currentId: stored.id, justCreated: null });
  }

  /** Starts a turn in the current conversation; ignored while it runs or for an empty prompt. */
  run = async (prompt: string, hidden = false, title?: string): Promise<void> => {
    const key = this.key;
    if (!prompt || this.runs.isRunning(key) || this.starting.has(key)) return;
    // The conversation is the one the user sent the prompt in, even if they move on meanwhile.
    let id = this.state.currentId;
    this.starting.add(key);
    let started: { turn: Turn; earlier: readonly Turn[]; name: string; provider: string; abort: AbortController };
    try {
      const { provider } = await loadSettings();
      const earlier = this.transcripts.turnsOf(key);
      if (id === null) {
        id = crypto.randomUUID();
        this.set({ currentId: id, justCreated: id });
        this.address.replaceSession(id);
      }
      const name = conversationName(earlier, prompt, hidden, title);
      const turn: Turn = {
        id: crypto.randomUUID(),
        prompt,
        result: null,
        hidden,
        ...(title ? { title } : {}),
        provider,
      };
      this.transcripts.setTurns(id, [...earlier, turn]);
      const abort = new AbortController();
      this.runs.start(id, () => abort.abort());
      started = { turn, earlier, name, provider, abort };
    } finally {
      this.starting.delete(key);
    }
    await this.runTurn(id, started);
  };

  /** A prompt handed over in the address always starts a new conversation. */
  runHandedOver = (prompt: string, hidden = false, title?: string): Promise<void> => {
    if (this.state.currentId !== null) this.showNew();
    return this.run(prompt, hidden, title);
  };

  stop = (): void => {
    this.runs.stop(this.key);
  };

  private async runTurn(
    id: string,
    { turn, earlier, name, provider, abort }: { turn: Turn; earlier: readonly Turn[]; name: string; provider: string; abort: AbortController },
  ): Promise<void> {
    const setResult = (result: RunResult | undefined) =>
      this.transcripts.patchTurns(id, (turns) =>
        turns.map((t) => {
          if (t.id !== turn.id) return t;
          if (result !== undefined) return { ...t, result };
          const { result: _dropped, ...rest } = t;
          return rest;
        }),
      );
    // Only the delivered progress is built into a result.
    // Delivered among a frame's callbacks, where the transcript's changes cost one layout.
    const updates = throttle<Progress>(UPDATE_INTERVAL_MS, (progress) => setResult(progress()), beforeNextFrame);
    const previous = earlier[earlier.length - 1]?.result;
    // A conversation deleted while its run ends is not saved, and so not brought back.
    const deleted = () => this.transcripts.isForgotten(id);
    const save = async (turns: readonly Turn[]) => {
      if (!deleted()) await saveConversation(id, name, turns);
    };

    void save([...earlier, turn]);
    try {
      const result = await runAgent(
        historyFor(previous, turn.prompt),
        updates.push,
        abort.signal,
        previous?.harnessSessionId,
      );
      updates.flush(() => result);
      for (const step of result.steps) {
        if (step.state === "output-error") void logError(`tool (${provider})`, step.toolName, step.errorText ?? "");
      }
      await save([...earlier, { ...turn, result }]);
      if (!deleted()) void notifyUser("Agent finished", name);
    } catch (error) {
      if (error instanceof MissingApiKeyError) {
        reportError("No API key set", "Add one in Settings first.");
      } else {
        reportError("The assistant hit an error", error, { source: `agent (${provider})` });
        void notifyUser("The assistant hit an error", name);
      }
      // Keep what the run showed; a run that never reported leaves the turn without a result.
      if (updates.holding) updates.flush();
      else setResult(undefined);
      await save(this.transcripts.turnsOf(id));
    } finally {
      this.runs.finish(id);
    }
  }

  private showNew(): void {
    if (this.transcripts.turnsOf(NEW_CONVERSATION).length > 0 || !this.transcripts.transcripts.has(NEW_CONVERSATION)) {
      this.transcripts.setTurns(NEW_CONVERSATION, []);
    }
    if (this.state.currentId !== null || this.state.justCreated !== null) this.set({ currentId: null, justCreated: null });
  }

  private set(change: Partial<ControllerState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of [...this.listeners]) listener();
  }
}
