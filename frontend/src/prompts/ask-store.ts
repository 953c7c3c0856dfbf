// Questions waiting for the user: from the services (harness runs, approvals of commands) and
// from the direct engine inside the page. Shown one at a time, oldest first.
import { on as bridgeOn } from "@/lib/bridge";
import type { Question } from "@/lib/records";
import { Ask, events } from "@/lib/services";

export interface QuestionEntry extends Question {
  /** For questions raised inside the page: hands the answer to the waiting caller. */
  deliver?: (text: string) => void;
}

export interface AskDeps {
  on(name: string, handler: (...args: any[]) => void): () => void;
  pending(): Promise<Question[] | null>;
  answer(id: string, text: string): Promise<void>;
}

const bridgeDeps: AskDeps = {
  on: bridgeOn,
  pending: () => Ask.Pending(),
  answer: (id, text) => Ask.Answer(id, text),
};

/** Turns an event payload into a question, or null when it is not one. */
export function toQuestion(value: unknown): Question | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== "string" || v.id === "") return null;
  const text = (x: unknown) => (typeof x === "string" ? x : "");
  const options = Array.isArray(v.options) ? v.options.filter((o): o is string => typeof o === "string") : null;
  const command = text(v.command);
  return {
    id: v.id,
    question: text(v.question),
    header: text(v.header),
    options,
    allowOther: v.allowOther === true,
    ...(command ? { command } : {}),
  };
}

export class AskStore {
  private entries: readonly QuestionEntry[] = [];
  private listeners = new Set<() => void>();
  private localCounter = 0;
  private started = false;

  constructor(private readonly deps: AskDeps = bridgeDeps) {}

  /** The entries waiting for an answer, oldest first; a new array after every change. */
  get pending(): readonly QuestionEntry[] {
    return this.entries;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): readonly QuestionEntry[] => this.entries;

  /** Asks the user from inside the page; yields the answer once given. */
  askLocally(question: Omit<Question, "id">): Promise<string> {
    return new Promise((resolve) => {
      const id = `local-${++this.localCounter}`;
      this.add({ ...question, id, deliver: resolve });
    });
  }

  /** Takes the entry out of the queue and delivers the answer to whoever asked. */
  async answer(id: string, text: string): Promise<void> {
    const entry = this.entries.find((e) => e.id === id);
    if (!entry) return;
    this.set(this.entries.filter((e) => e !== entry));
    if (entry.deliver) entry.deliver(text);
    else await this.deps.answer(id, text);
  }

  /** Listens for questions and withdrawals, then picks up those raised before the page listened. */
  async init(): Promise<void> {
    if (this.started) return;
    this.started = true;
    this.deps.on(events.askQuestion, (payload: unknown) => {
      const q = toQuestion(payload);
      if (q) this.add(q);
    });
    this.deps.on(events.askCancel, (id: unknown) => {
      if (typeof id === "string") this.remove(id);
    });
    let earlier: Question[] | null;
    try {
      earlier = await this.deps.pending();
    } catch {
      return; // later questions still arrive by event
    }
    for (const raw of earlier ?? []) {
      const q = toQuestion(raw);
      if (q) this.add(q);
    }
  }

  private add(entry: QuestionEntry): void {
    if (this.entries.some((e) => e.id === entry.id)) return;
    this.set([...this.entries, entry]);
  }

  private remove(id: string): void {
    if (!this.entries.some((e) => e.id === id)) return;
    this.set(this.entries.filter((e) => e.id !== id));
  }

  private set(next: readonly QuestionEntry[]): void {
    this.entries = next;
    for (const listener of [...this.listeners]) listener();
  }
}

/** The page's one question queue. */
export const askStore = new AskStore();

export function askLocally(question: Omit<Question, "id">): Promise<string> {
  return askStore.askLocally(question);
}
