// Secret requests (passwords, tokens, the sudo password) waiting for the user. One is shown at a
// time; one that arrives meanwhile waits its turn, and every request is settled exactly once,
// since its caller waits for the outcome. The typed value goes only to the settling call.
import { on as bridgeOn } from "@/lib/bridge";
import { events, Harness, Tool } from "@/lib/services";

export interface SecretRequest {
  /** The secret's name; "sudo" asks for the user's sudo password. */
  name: string;
  /** Why the agent needs it (for sudo: "run: " and the command). */
  reason: string;
}

interface Queued extends SecretRequest {
  settle(value: string | null): Promise<void>;
}

export interface SecretDeps {
  on(name: string, handler: (...args: any[]) => void): () => void;
  resolveSecret(name: string, value: string): Promise<void>;
  setRunSecret(name: string, value: string): Promise<void>;
}

const bridgeDeps: SecretDeps = {
  on: bridgeOn,
  resolveSecret: (name, value) => Harness.ResolveSecret(name, value),
  setRunSecret: (name, value) => Tool.SetRunSecret(name, value),
};

export class SecretStore {
  private queue: readonly Queued[] = [];
  private listeners = new Set<() => void>();
  private receiver: symbol | null = null;

  constructor(private readonly deps: SecretDeps = bridgeDeps) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** The request on screen, or null. */
  getSnapshot = (): SecretRequest | null => this.queue[0] ?? null;

  /** How many requests wait behind the one shown. */
  get waiting(): number {
    return Math.max(0, this.queue.length - 1);
  }

  /**
   * Makes the caller the one receiver of requests: it listens for the services' requests and
   * lets promptSecret ask. The returned function undoes both, unless another receiver took over.
   */
  attach(): () => void {
    const token = Symbol("secret-receiver");
    this.receiver = token;
    const off = this.deps.on(events.secretRequest, (name: unknown, reason: unknown) => {
      if (typeof name !== "string" || name === "") return;
      this.fromServices(name, typeof reason === "string" ? reason : "");
    });
    return () => {
      off();
      if (this.receiver === token) this.receiver = null;
    };
  }

  /**
   * Asks the user for a secret for the page's own engine. True when a value was given (stored as
   * a run secret), false when declined or when no prompt is on the page.
   */
  promptSecret(name: string, reason: string): Promise<boolean> {
    if (!this.receiver) return Promise.resolve(false);
    return new Promise<boolean>((resolve, reject) => {
      this.enqueue({
        name,
        reason,
        settle: async (value) => {
          if (value === null) return resolve(false);
          try {
            await this.deps.setRunSecret(name, value);
            resolve(true);
          } catch (error) {
            reject(error);
          }
        },
      });
    });
  }

  /** The user gave the value for the request on screen. */
  provide(value: string): Promise<void> {
    return this.settleCurrent(value);
  }

  /** The user declined the request on screen. */
  decline(): Promise<void> {
    return this.settleCurrent(null);
  }

  private fromServices(name: string, reason: string): void {
    this.enqueue({
      name,
      reason,
      // Declining answers with an empty value, which the run takes as a refusal.
      settle: (value) => this.deps.resolveSecret(name, value ?? ""),
    });
  }

  private async settleCurrent(value: string | null): Promise<void> {
    const current = this.queue[0];
    if (!current) return;
    this.set(this.queue.slice(1));
    await current.settle(value);
  }

  private enqueue(request: Queued): void {
    this.set([...this.queue, request]);
  }

  private set(next: readonly Queued[]): void {
    this.queue = next;
    for (const listener of [...this.listeners]) listener();
  }
}

/** The page's one secret queue. */
export const secretStore = new SecretStore();

export function promptSecret(name: string, reason: string): Promise<boolean> {
  return secretStore.promptSecret(name, reason);
}
