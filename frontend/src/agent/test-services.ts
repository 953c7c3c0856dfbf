// For tests: the bound services and their events, faked where the page meets the bridge
// (`call` and `on`), so everything above it runs as in the window.
import { setBridge, ServiceError, type Bridge, type EventHandler } from "@/lib/bridge";

export interface ServiceCall {
  /** "Service.Method" */
  name: string;
  args: unknown[];
}

export type ServiceHandler = (...args: any[]) => unknown;

export class FakeServices {
  readonly calls: ServiceCall[] = [];
  /** Calls and subscriptions in the order they were made: "call Harness.Run", "on harness:…". */
  readonly log: string[] = [];
  private handlers = new Map<string, ServiceHandler>();
  private subscribers = new Map<string, Set<EventHandler>>();

  constructor(handlers: Record<string, ServiceHandler> = {}) {
    for (const [name, fn] of Object.entries(handlers)) this.handle(name, fn);
  }

  /** Makes this the page's bridge. */
  install(): this {
    const fake = {
      call: (service: string, method: string, ...args: unknown[]) => this.call(service, method, args),
      on: (name: string, handler: EventHandler) => this.on(name, handler),
    };
    setBridge(fake as unknown as Bridge);
    return this;
  }

  handle(name: string, fn: ServiceHandler): this {
    this.handlers.set(name, fn);
    return this;
  }

  /** Sends a service event to every subscriber, as the bridge does. */
  emit(name: string, ...args: unknown[]): void {
    for (const handler of [...(this.subscribers.get(name) ?? [])]) handler(...args);
  }

  subscriberCount(name: string): number {
    return this.subscribers.get(name)?.size ?? 0;
  }

  /** The arguments of every call of one method, in order. */
  argsOf(name: string): unknown[][] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }

  private async call(service: string, method: string, args: unknown[]): Promise<unknown> {
    const name = `${service}.${method}`;
    this.calls.push({ name, args });
    this.log.push(`call ${name}`);
    await Promise.resolve(); // results always arrive later, as over the event stream
    const fn = this.handlers.get(name);
    if (!fn) throw new ServiceError(`no fake for ${name}`, service, method);
    try {
      return await fn(...args);
    } catch (error) {
      throw new ServiceError(error instanceof Error ? error.message : String(error), service, method);
    }
  }

  private on(name: string, handler: EventHandler): () => void {
    this.log.push(`on ${name}`);
    let set = this.subscribers.get(name);
    if (!set) this.subscribers.set(name, (set = new Set()));
    set.add(handler);
    return () => void set.delete(handler);
  }
}

/** A promise with its settle functions, for services that answer when the test says so. */
export function deferred<T = void>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
