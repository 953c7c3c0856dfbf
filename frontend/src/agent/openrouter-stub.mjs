// For tests (Node only): a scripted OpenAI-compatible chat-completions server on loopback,
// speaking OpenRouter's streaming format (SSE chunks, a processing comment, `data: [DONE]`).
// Plain JavaScript so the page's type check stays free of Node's globals; the types are in
// openrouter-stub.d.mts.
import { createServer } from "node:http";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function chunk(n, delta, finish = null, extra = {}) {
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
function pieces(text, size = 7) {
  const out = [];
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
  return out.length ? out : [""];
}

async function stream(res, n, spec) {
  res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
  res.write(": OPENROUTER PROCESSING\n\n");
  const send = async (data) => {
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

export async function startOpenRouterStub(script) {
  const requests = [];
  const server = createServer(async (req, res) => {
    const parts = [];
    for await (const p of req) parts.push(p);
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
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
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
