/// <reference types="node" />
// For tests: a scripted OpenAI-compatible chat-completions server on loopback, speaking
// OpenRouter's streaming format (SSE chunks, a processing comment, `data: [DONE]`).
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

export interface ChatRequest {
  headers: IncomingMessage["headers"];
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
  baseURL: string;
  requests: ChatRequest[];
  close(): Promise<void>;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function chunk(n: number, delta: object, finish: string | null = null, extra: object = {}) {
  return {
    id: `gen-${1760000000 + n}-stub`,
    provider: "Stub",
    model: "stub/model",
    object: "chat.completion.chunk",
    created: 1760000000,
    choices: [{ index: 0, delta, finish_reason: finish, native_finish_reason: finish, logprobs: null }],
    ...extra,
  };
}

/** Splits text into a few pieces, as models stream it. */
function pieces(text: string, size = 7): string[] {
  const out: string[] = [];
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
  return out.length ? out : [""];
}

async function stream(res: ServerResponse, n: number, spec: StreamSpec): Promise<void> {
  res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
  res.write(": OPENROUTER PROCESSING\n\n");
  const send = async (data: object) => {
    res.write(`data: ${JSON.stringify(data)}\n\n`);
    if (spec.gapMs) await sleep(spec.gapMs);
  };
  for (const p of spec.reasoning ? pieces(spec.reasoning) : []) {
    await send(chunk(n, { role: "assistant", content: "", reasoning: p }));
  }
  for (const p of spec.text ? pieces(spec.text) : []) await send(chunk(n, { role: "assistant", content: p }));
  for (const [index, call] of (spec.toolCalls ?? []).entries()) {
    await send(
      chunk(n, {
        role: "assistant",
        content: null,
        tool_calls: [{ index, id: call.id, type: "function", function: { name: call.name, arguments: "" } }],
      }),
    );
    for (const p of pieces(call.args, 9)) {
      await send(chunk(n, { role: "assistant", content: null, tool_calls: [{ index, function: { arguments: p } }] }));
    }
  }
  spec.beforeFinish?.();
  await send(
    chunk(n, { role: "assistant", content: "" }, spec.toolCalls?.length ? "tool_calls" : "stop", {
      usage: { prompt_tokens: 812, completion_tokens: 40, total_tokens: 852 },
    }),
  );
  res.end("data: [DONE]\n\n");
}

export async function startOpenRouterStub(script: Script): Promise<OpenRouterStub> {
  const requests: ChatRequest[] = [];
  const server: Server = createServer(async (req, res) => {
    const parts: Buffer[] = [];
    for await (const p of req) parts.push(p as Buffer);
    if (req.method !== "POST" || req.url !== "/api/v1/chat/completions") {
      res.writeHead(404).end();
      return;
    }
    const request = { headers: req.headers, body: JSON.parse(Buffer.concat(parts).toString("utf8")) };
    const n = requests.push(request) - 1;
    const reply = await script(request, n);
    if ("status" in reply) {
      res.writeHead(reply.status, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ error: { message: reply.error, code: reply.status } }));
      return;
    }
    await stream(res, n, reply);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    baseURL: `http://127.0.0.1:${port}/api/v1`,
    requests,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
