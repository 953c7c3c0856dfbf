// A bridge whose far end is a table of functions in the test: calls go through the real Bridge
// client (POST, then the outcome on the event stream), so tests exercise the page's side whole.
import { Bridge, setBridge, type EventSourceLike } from "@/lib/bridge";

export type Handler = (...args: any[]) => unknown;

export class FakeStream implements EventSourceLike {
  onmessage: ((ev: { data: string }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  readyState = 1;
  closed = false;
  send(message: unknown) {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
  close() {
    this.closed = true;
    this.readyState = 2;
  }
}

export interface FakeBackend {
  bridge: Bridge;
  /** Every call that reached the far end, in order. */
  calls: Array<{ service: string; method: string; args: unknown[] }>;
  streams: FakeStream[];
  /** Implement or replace a method: `handle("Settings.Get", () => ({...}))`. */
  handle(name: string, fn: Handler): void;
  /** Emits a service event to the page. */
  emit(name: string, ...args: unknown[]): void;
  /** Lets pending calls and events run (a few turns of the event loop). */
  flush(): Promise<void>;
}

export function installFakeBridge(handlers: Record<string, Handler> = {}): FakeBackend {
  const table = new Map(Object.entries(handlers));
  const calls: FakeBackend["calls"] = [];
  const streams: FakeStream[] = [];
  let pageCounter = 0;

  const current = () => streams[streams.length - 1];
  const bridge = new Bridge({
    openEvents() {
      const s = new FakeStream();
      streams.push(s);
      const page = `page-${++pageCounter}`;
      queueMicrotask(() => s.send({ type: "hello", page }));
      return s;
    },
    async fetch(_url, init) {
      const body = JSON.parse(String(init.body));
      calls.push({ service: body.service, method: body.method, args: body.args });
      const fn = table.get(`${body.service}.${body.method}`);
      void (async () => {
        await Promise.resolve();
        try {
          if (!fn) throw new Error(`no handler for ${body.service}.${body.method}`);
          const result = await fn(...body.args);
          current().send({ type: "result", id: body.id, result: result ?? null });
        } catch (error) {
          current().send({ type: "error", id: body.id, error: error instanceof Error ? error.message : String(error) });
        }
      })();
      return new Response(null, { status: 202 });
    },
  });
  setBridge(bridge);

  return {
    bridge,
    calls,
    streams,
    handle: (name, fn) => void table.set(name, fn),
    emit: (name, ...args) => current()?.send({ type: "event", name, args }),
    async flush() {
      for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
    },
  };
}
