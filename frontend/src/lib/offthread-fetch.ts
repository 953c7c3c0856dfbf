// Requests with large bodies go out from a worker. Handing a body of a few hundred kilobytes to
// fetch costs the calling thread tens of milliseconds (a long conversation's save, at the start
// and end of every turn); a worker pays that instead, and the page only copies the text to it.

/** Bodies from this size on are sent from the worker. */
export const LARGE_BODY = 64 * 1024;

export interface WorkerRequest {
  id: number;
  url: string;
  init: RequestInit;
}

export type WorkerReply = { id: number; status: number; text: string } | { id: number; failed: string };

export interface RequestWorker {
  postMessage(request: WorkerRequest): void;
  onmessage: ((event: MessageEvent<WorkerReply>) => void) | null;
  onerror: ((event: Event) => void) | null;
}

type Fetch = (url: string, init: RequestInit) => Promise<Response>;

/**
 * A fetch that sends large string bodies through `start()`'s worker and everything else through
 * `direct`. A worker that cannot load leaves every request, waiting ones included, to `direct`.
 */
export function offThreadFetch(direct: Fetch, start: () => RequestWorker | null): Fetch {
  let worker: RequestWorker | null | undefined;
  let nextId = 1;
  const waiting = new Map<number, { url: string; init: RequestInit; resolve(r: Response): void; reject(e: Error): void }>();

  const open = (): RequestWorker | null => {
    if (worker !== undefined) return worker;
    try {
      worker = start();
    } catch {
      worker = null;
    }
    if (!worker) return null;
    worker.onmessage = ({ data }) => {
      const request = waiting.get(data.id);
      if (!request) return;
      waiting.delete(data.id);
      if ("failed" in data) request.reject(new TypeError(data.failed));
      // These statuses carry no body, and Response refuses one for them.
      else request.resolve(new Response([101, 204, 205, 304].includes(data.status) ? null : data.text, { status: data.status }));
    };
    worker.onerror = (event) => {
      event.preventDefault?.();
      worker = null;
      const left = [...waiting.values()];
      waiting.clear();
      for (const request of left) direct(request.url, request.init).then(request.resolve, request.reject);
    };
    return worker;
  };

  return (url, init) => {
    const large = typeof init.body === "string" && init.body.length >= LARGE_BODY;
    const via = large ? open() : null;
    if (!via) return direct(url, init);
    return new Promise<Response>((resolve, reject) => {
      const id = nextId++;
      waiting.set(id, { url, init, resolve, reject });
      try {
        via.postMessage({ id, url, init });
      } catch {
        // Something in the request the channel cannot carry: sent from here instead.
        waiting.delete(id);
        direct(url, init).then(resolve, reject);
      }
    });
  };
}
