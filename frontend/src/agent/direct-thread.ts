// The direct engine off the page's main thread. A streamed answer arrives as thousands of small
// parts, each passing a dozen web streams in the AI SDK; in the page that churn fed the garbage
// collector pauses the transcript stuttered on. The worker streams the turn and sends what
// changed at most every FLUSH_MS; the tools still run in the page, where the services, the
// approvals and the secret prompts live, and the worker asks for each call.
import { errorText } from "@/lib/error-text";
import { streamDirect, TurnProgress, type DirectJob } from "./direct-stream";
import type { RunResult, Step } from "./records";
import { bindTool, manifest, type ToolContext } from "./tool-manifest";

export const FLUSH_MS = 25;

/** One end of the channel: the worker's global scope, a `Worker`, or a `MessagePort`. */
export interface Port {
  postMessage(message: unknown): void;
  onmessage: ((event: MessageEvent) => void) | null;
}

/** The page's handle on a worker. */
export interface WorkerLike extends Port {
  onerror: ((event: ErrorEvent) => void) | null;
  terminate(): void;
}

type ToWorker =
  | { type: "start"; job: DirectJob; toolNames: readonly string[] }
  | { type: "tool-done"; id: number; ok: true; value: unknown }
  | { type: "tool-done"; id: number; ok: false; message: string }
  | { type: "abort" };

type FromWorker =
  | { type: "ready" }
  | { type: "progress"; text: string; reasoning: string; steps?: Step[] }
  | { type: "tool"; id: number; name: string; input: Record<string, unknown> }
  | { type: "done"; result: RunResult }
  | { type: "failed"; name: string; message: string };

/** The worker's side: runs the one turn the page starts. */
export function serveDirectTurn(port: Port): void {
  const abort = new AbortController();
  const calls = new Map<number, { resolve(value: unknown): void; reject(error: Error): void }>();
  let nextCall = 0;
  const post = (message: FromWorker) => port.postMessage(message);

  // Pieces since the last message; steps go at once, so a command's approval is not held back.
  let text = "";
  let reasoning = "";
  let steps: Step[] | undefined;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const flush = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (text === "" && reasoning === "" && steps === undefined) return;
    post({ type: "progress", text, reasoning, ...(steps ? { steps } : {}) });
    text = "";
    reasoning = "";
    steps = undefined;
  };
  const soon = () => {
    timer ??= setTimeout(flush, FLUSH_MS);
  };
  const listener = {
    text(piece: string) {
      text += piece;
      soon();
    },
    reasoning(piece: string) {
      reasoning += piece;
      soon();
    },
    steps(changed: Step[]) {
      steps = changed;
      flush();
    },
  };

  const callTool = (name: string, input: Record<string, unknown>) =>
    new Promise<unknown>((resolve, reject) => {
      const id = nextCall++;
      calls.set(id, { resolve, reject });
      post({ type: "tool", id, name, input });
    });

  const run = async (job: DirectJob, toolNames: readonly string[]) => {
    const tools = Object.fromEntries(
      toolNames.map((name) => [name, bindTool(manifest, name, (input) => callTool(name, input), {})]),
    );
    try {
      const result = await streamDirect(job, tools, abort.signal, listener);
      flush();
      post({ type: "done", result });
    } catch (error) {
      flush();
      post({ type: "failed", name: error instanceof Error ? error.name : "Error", message: errorText(error) });
    }
  };

  port.onmessage = (event) => {
    const message = event.data as ToWorker;
    switch (message.type) {
      case "start":
        void run(message.job, message.toolNames);
        break;
      case "tool-done": {
        const call = calls.get(message.id);
        calls.delete(message.id);
        if (message.ok) call?.resolve(message.value);
        else call?.reject(new Error(message.message));
        break;
      }
      case "abort":
        abort.abort();
        break;
    }
  };
  post({ type: "ready" });
}

/** The page's side of `runDirect`, once the turn's job is gathered. */
export interface OffThreadTurn {
  job: DirectJob;
  toolNames: readonly string[];
  runTool(name: string, input: Record<string, unknown>, ctx: ToolContext): Promise<unknown>;
  onUpdate?: (progress: () => RunResult) => void;
  abortSignal?: AbortSignal;
  /** Runs the turn in the page instead, when the worker cannot start. */
  fallback(): Promise<RunResult>;
}

/** How long an aborted worker may take to send the last of what it had. */
const ABORT_GRACE_MS = 1000;

export function runOffThread(worker: WorkerLike, turn: OffThreadTurn): Promise<RunResult> {
  const { job, abortSignal } = turn;
  return new Promise<RunResult>((resolve, reject) => {
    const progress = new TurnProgress();
    const partial = () => progress.result(job.messages);
    let heard = false;
    let settled = false;
    let grace: ReturnType<typeof setTimeout> | null = null;
    const end = () => {
      settled = true;
      if (grace !== null) clearTimeout(grace);
      abortSignal?.removeEventListener("abort", onAbort);
      worker.onmessage = null;
      worker.onerror = null;
      worker.terminate();
    };
    const finish = (result: RunResult) => {
      if (settled) return;
      end();
      resolve(result);
    };
    const fail = (error: Error) => {
      if (settled) return;
      end();
      reject(error);
    };
    const runInPage = () => {
      if (settled) return;
      end();
      turn.fallback().then(resolve, reject);
    };
    // The worker answers with what it had at once; the grace covers one that no longer can.
    const onAbort = () => {
      worker.postMessage({ type: "abort" } satisfies ToWorker);
      grace ??= setTimeout(() => finish(partial()), ABORT_GRACE_MS);
    };
    const reply = (message: ToWorker) => {
      if (settled) return;
      try {
        worker.postMessage(message);
      } catch (error) {
        // A result the channel cannot carry is the tool's failure, not the turn's.
        if (message.type === "tool-done") worker.postMessage({ type: "tool-done", id: message.id, ok: false, message: errorText(error) });
      }
    };

    worker.onmessage = (event) => {
      heard = true;
      const message = event.data as FromWorker;
      switch (message.type) {
        case "ready":
          break;
        case "progress":
          progress.text(message.text);
          progress.reasoning(message.reasoning);
          if (message.steps) progress.steps(message.steps);
          turn.onUpdate?.(partial);
          break;
        case "tool":
          turn.runTool(message.name, message.input, { signal: abortSignal }).then(
            (value) => reply({ type: "tool-done", id: message.id, ok: true, value }),
            (error) => reply({ type: "tool-done", id: message.id, ok: false, message: errorText(error) }),
          );
          break;
        case "done":
          finish(message.result);
          break;
        case "failed":
          fail(Object.assign(new Error(message.message), { name: message.name }));
          break;
      }
    };
    // A worker that never spoke could not load (an old web view, a missing file): the page runs
    // the turn itself. One that fails later has lost the turn.
    worker.onerror = (event) => {
      event.preventDefault?.();
      if (!heard) runInPage();
      else fail(new Error(`The agent stopped unexpectedly: ${event.message || "its worker failed"}.`));
    };

    if (abortSignal?.aborted) return finish(partial());
    abortSignal?.addEventListener("abort", onAbort, { once: true });
    try {
      worker.postMessage({ type: "start", job, toolNames: turn.toolNames } satisfies ToWorker);
    } catch {
      // History the channel cannot carry: this turn runs in the page.
      runInPage();
    }
  });
}
