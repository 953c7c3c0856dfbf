// Calls carrying a large text (a long conversation's save, at the start and end of every turn)
// are encoded and sent from a worker. Writing a few hundred kilobytes into JSON and handing the
// body to fetch cost the calling thread tens of milliseconds; the page now only copies the value
// to the worker.

/** A call is sent from the worker when it carries a string of this length or more. */
export const LARGE_TEXT = 64 * 1024;

export interface WorkerRequest {
  id: number;
  url: string;
  value: unknown;
}

export type WorkerReply = { id: number; status: number; text: string } | { id: number; failed: string };

export interface RequestWorker {
  postMessage(request: WorkerRequest): void;
  onmessage: ((event: MessageEvent<WorkerReply>) => void) | null;
  onerror: ((event: Event) => void) | null;
}

type Fetch = (url: string, init: RequestInit) => Promise<Response>;
export type PostJSON = (url: string, value: unknown) => Promise<Response>;

/** The request a call is: its value as a JSON body, with the page's cookie. */
export function jsonPost(value: unknown): RequestInit {
  return {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(value),
  };
}

/** Whether the value, or a value in its `args`, is a large string. */
function carriesLargeText(value: unknown): boolean {
  const long = (v: unknown) => typeof v === "string" && v.length >= LARGE_TEXT;
  if (long(value)) return true;
  const args = (value as { args?: unknown } | null)?.args;
  return Array.isArray(args) && args.some(long);
}

/**
 * Posts values as JSON: those carrying a large string through `start()`'s worker, the rest with
 * `direct`. A worker that cannot load leaves every call, waiting ones included, to `direct`.
 */
export function offThreadPost(direct: Fetch, start: () => RequestWorker | null): PostJSON {
  let worker: RequestWorker | null | undefined;
  let nextId = 1;
  const waiting = new Map<number, { url: string; value: unknown; resolve(r: Response): void; reject(e: Error): void }>();
  const here = (url: string, value: unknown) => direct(url, jsonPost(value));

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
      for (const request of left) here(request.url, request.value).then(request.resolve, request.reject);
    };
    return worker;
  };

  return (url, value) => {
    const via = carriesLargeText(value) ? open() : null;
    if (!via) return here(url, value);
    return new Promise<Response>((resolve, reject) => {
      const id = nextId++;
      waiting.set(id, { url, value, resolve, reject });
      try {
        via.postMessage({ id, url, value });
      } catch {
        // Something in the value the channel cannot carry: sent from here instead.
        waiting.delete(id);
        here(url, value).then(resolve, reject);
      }
    });
  };
}
