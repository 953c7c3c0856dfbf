// The page's side of the bridge: one event stream per page carries service events and the
// outcomes of calls; a call is a POST that is accepted at once and settled later on the stream,
// so a call that waits minutes for the user never holds an HTTP connection.

import { jsonPost, offThreadPost, type PostJSON, type RequestWorker } from "./offthread-post";

export type EventHandler = (...args: any[]) => void;

/** A bound service failed; `message` is the service's own error text. */
export class ServiceError extends Error {
  constructor(
    message: string,
    readonly service: string,
    readonly method: string,
  ) {
    super(message);
    this.name = "ServiceError";
  }
}

/** What the bridge needs from the browser; tests hand in their own. */
export interface BridgeDeps {
  openEvents(url: string): EventSourceLike;
  fetch(url: string, init: RequestInit): Promise<Response>;
  /** Posts a call as JSON; without it, `fetch` does. */
  postJSON?: PostJSON;
}

export interface EventSourceLike {
  onmessage: ((ev: { data: string }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  readonly readyState: number;
  close(): void;
}

type Message =
  | { type: "hello"; page: string }
  | { type: "event"; name: string; args?: unknown[] }
  | { type: "result"; id: number; result?: unknown }
  | { type: "error"; id: number; error?: unknown };

interface Pending {
  service: string;
  method: string;
  page: string | null;
  resolve(value: unknown): void;
  reject(error: Error): void;
}

const CLOSED = 2;

export const LOST_CONNECTION =
  "Lost the connection to Korvane. Reload the page; if that does not help, restart Korvane.";

export class Bridge {
  private source: EventSourceLike | null = null;
  private page: string | null = null;
  private waitingForPage: Array<() => void> = [];
  private nextId = 1;
  private pending = new Map<number, Pending>();
  private handlers = new Map<string, Set<EventHandler>>();

  constructor(private readonly deps: BridgeDeps) {}

  /** Calls `service.method(args)` and yields its result, or fails with its error text. */
  async call<T = unknown>(service: string, method: string, ...args: unknown[]): Promise<T> {
    const id = this.nextId++;
    const page = await this.pageId();
    const outcome = new Promise<T>((resolve, reject) => {
      this.pending.set(id, { service, method, page, resolve: resolve as (v: unknown) => void, reject });
    });
    let response: Response;
    try {
      const call = { id, page, service, method, args };
      response = await (this.deps.postJSON
        ? this.deps.postJSON("/bridge/call", call)
        : this.deps.fetch("/bridge/call", jsonPost(call)));
    } catch {
      this.settle(id, undefined, `Korvane is not reachable. ${restartHint}`);
      return outcome;
    }
    if (response.status !== 202 && response.status !== 200) {
      const body = (await response.text().catch(() => "")).trim();
      this.settle(
        id,
        undefined,
        `Korvane refused ${service}.${method} (HTTP ${response.status}${body ? `: ${body}` : ""}). ${restartHint}`,
      );
    }
    return outcome;
  }

  /** Subscribes to a service event; the handler gets the event's values as its arguments. */
  on(name: string, handler: EventHandler): () => void {
    this.connect();
    let set = this.handlers.get(name);
    if (!set) this.handlers.set(name, (set = new Set()));
    set.add(handler);
    return () => {
      const current = this.handlers.get(name);
      current?.delete(handler);
      if (current?.size === 0) this.handlers.delete(name);
    };
  }

  /** Opens the event stream if it is not open; safe to call any number of times. */
  connect(): void {
    if (this.source && this.source.readyState !== CLOSED) return;
    this.source?.close();
    this.page = null;
    const source = this.deps.openEvents("/bridge/events");
    this.source = source;
    source.onmessage = (ev) => this.receive(ev.data);
    source.onerror = () => {
      // The browser retries on its own while the stream is CONNECTING; once CLOSED nothing
      // will settle the calls in flight, so fail them now and reconnect on the next call.
      if (source.readyState === CLOSED && this.source === source) {
        this.source = null;
        this.page = null;
        this.failPending(() => true, LOST_CONNECTION);
        for (const wake of this.waitingForPage.splice(0)) wake();
      }
    };
  }

  private pageId(): Promise<string> {
    this.connect();
    if (this.page) return Promise.resolve(this.page);
    return new Promise((resolve, reject) => {
      this.waitingForPage.push(() => (this.page ? resolve(this.page) : reject(new Error(LOST_CONNECTION))));
    });
  }

  private receive(data: string): void {
    let msg: Message;
    try {
      msg = JSON.parse(data);
    } catch {
      return; // not ours; the stream carries JSON only
    }
    if (!msg || typeof msg !== "object") return;
    switch (msg.type) {
      case "hello": {
        if (typeof msg.page !== "string" || !msg.page) return;
        const previous = this.page;
        this.page = msg.page;
        // A new stream means a new page id: results of calls made under the old one never come.
        if (previous && previous !== msg.page) {
          this.failPending((p) => p.page === previous, LOST_CONNECTION);
        }
        for (const wake of this.waitingForPage.splice(0)) wake();
        return;
      }
      case "event": {
        const set = this.handlers.get(msg.name);
        if (!set) return;
        const args = Array.isArray(msg.args) ? msg.args : [];
        for (const handler of [...set]) {
          try {
            handler(...args);
          } catch (error) {
            // One failing subscriber must not starve the others; the global handler reports it.
            queueMicrotask(() => {
              throw error;
            });
          }
        }
        return;
      }
      case "result":
        this.settle(msg.id, msg.result, null);
        return;
      case "error":
        this.settle(msg.id, undefined, typeof msg.error === "string" ? msg.error : String(msg.error));
        return;
    }
  }

  private settle(id: number, result: unknown, error: string | null): void {
    const p = this.pending.get(id);
    if (!p) return;
    this.pending.delete(id);
    if (error === null) p.resolve(result);
    else p.reject(new ServiceError(error, p.service, p.method));
  }

  private failPending(match: (p: Pending) => boolean, text: string): void {
    for (const [id, p] of this.pending) {
      if (match(p)) this.settle(id, undefined, text);
    }
  }
}

const restartHint = "If this keeps happening, restart Korvane.";

function browserDeps(): BridgeDeps {
  const fetch = (url: string, init: RequestInit) => window.fetch(url, init);
  return {
    openEvents: (url) => new EventSource(url, { withCredentials: true }) as unknown as EventSourceLike,
    fetch,
    postJSON: offThreadPost(fetch, () =>
      typeof Worker === "function"
        ? (new Worker(new URL("./request-worker.ts", import.meta.url), { type: "module", name: "requests" }) as RequestWorker)
        : null,
    ),
  };
}

let shared: Bridge | null = null;

/** The page's one bridge, connected on first use. */
export function bridge(): Bridge {
  return (shared ??= new Bridge(browserDeps()));
}

/** Replaces the page's bridge (tests). */
export function setBridge(next: Bridge | null): void {
  shared = next;
}

export function call<T = unknown>(service: string, method: string, ...args: unknown[]): Promise<T> {
  return bridge().call<T>(service, method, ...args);
}

export function on(name: string, handler: EventHandler): () => void {
  return bridge().on(name, handler);
}
