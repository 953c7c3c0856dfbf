// Types of openrouter-stub.mjs.

export interface ChatRequest {
  headers: Record<string, string | string[] | undefined>;
  body: any;
}

export interface ToolCallSpec {
  id: string;
  name: string;
  /** The arguments' JSON text as the model writes it, sent in pieces. */
  args: string;
}

export interface StreamSpec {
  reasoning?: string;
  text?: string;
  toolCalls?: ToolCallSpec[];
  /** Called just before the finishing chunk is written. */
  beforeFinish?: () => void;
  /** Pause between chunks, so the client sees the response arrive over time. */
  gapMs?: number;
}

export type Reply = StreamSpec | { status: number; error: string };

/** Answers the n-th request (0-based) of the server's life. */
export type Script = (request: ChatRequest, n: number) => Reply | Promise<Reply>;

export interface OpenRouterStub {
  /** Where the provider's `baseURL` should point. */
  baseURL: string;
  /** Every request, in arrival order. */
  requests: ChatRequest[];
  close(): Promise<void>;
}

export function startOpenRouterStub(script: Script): Promise<OpenRouterStub>;
