// The Anthropic Messages API, scripted, on loopback: the real `claude` talks to it through
// ANTHROPIC_BASE_URL and runs fully offline. It streams the real event sequence
// (message_start, content blocks with their deltas, message_delta, message_stop).
//
//   const model = await scriptedAnthropic(t, (request) => ({ text: 'Hi' }));
//   env: { ...claudeEnv(model) }     for korvane, which hands its environment to claude
//
// A script's reply: { thinking?, text?, tool?, toolId?, input? } — text, or a tool call.
import { createServer } from 'node:http';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
/** Where scripts/setup installs the agent programs the tests drive. */
export const agentsBin = join(root, 'tests', 'agents', 'node_modules', '.bin');

let seq = 0;
const sse = (event, data) => `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;

function messageStream(request, reply) {
  const id = `msg_e2e_${++seq}`;
  let out = sse('message_start', {
    type: 'message_start',
    message: {
      id, type: 'message', role: 'assistant', model: request.model ?? 'claude', content: [],
      stop_reason: null, stop_sequence: null, usage: { input_tokens: 12, output_tokens: 1 },
    },
  });
  let index = 0;
  const block = (start, deltas) => {
    out += sse('content_block_start', { type: 'content_block_start', index, content_block: start });
    for (const delta of deltas) out += sse('content_block_delta', { type: 'content_block_delta', index, delta });
    out += sse('content_block_stop', { type: 'content_block_stop', index });
    index++;
  };
  if (reply.thinking) {
    block({ type: 'thinking', thinking: '', signature: '' }, [
      { type: 'thinking_delta', thinking: reply.thinking },
      { type: 'signature_delta', signature: 'c2NyaXB0ZWQ=' },
    ]);
  }
  if (reply.text) {
    // In two pieces, as a model streams it.
    const half = Math.ceil(reply.text.length / 2);
    block({ type: 'text', text: '' }, [
      { type: 'text_delta', text: reply.text.slice(0, half) },
      { type: 'text_delta', text: reply.text.slice(half) },
    ]);
  }
  if (reply.tool) {
    block({ type: 'tool_use', id: reply.toolId, name: reply.tool, input: {} },
      [{ type: 'input_json_delta', partial_json: JSON.stringify(reply.input ?? {}) }]);
  }
  out += sse('message_delta', {
    type: 'message_delta',
    delta: { stop_reason: reply.tool ? 'tool_use' : 'end_turn', stop_sequence: null },
    usage: { output_tokens: 9 },
  });
  out += sse('message_stop', { type: 'message_stop' });
  return out;
}

/** The tools a request offers, by name. */
export const offeredTools = (request) => (request.tools ?? []).map((t) => t.name);

/** The text of every message of a request, joined: what history it carries. */
export function conversationText(request) {
  const text = (c) => (typeof c === 'string' ? c : Array.isArray(c)
    ? c.map((p) => (typeof p.text === 'string' ? p.text : p.content !== undefined ? text(p.content) : '')).join('\n') : '');
  return (request.messages ?? []).map((m) => text(m.content)).join('\n');
}

/** The tool results the last message carries, by tool call id. */
export function toolResults(request) {
  const last = request.messages?.at(-1);
  if (!Array.isArray(last?.content)) return {};
  const text = (c) => (typeof c === 'string' ? c : Array.isArray(c) ? c.map((p) => p.text ?? '').join('\n') : '');
  return Object.fromEntries(last.content.filter((c) => c.type === 'tool_result').map((c) => [c.tool_use_id, text(c.content)]));
}

export async function scriptedAnthropic(t, script) {
  const requests = [];
  const stray = [];
  const server = createServer(async (req, res) => {
    const parts = [];
    for await (const p of req) parts.push(p);
    if (req.method !== 'POST' || !req.url.startsWith('/v1/messages')) {
      stray.push(`${req.method} ${req.url}`);
      res.writeHead(404).end();
      return;
    }
    const request = JSON.parse(Buffer.concat(parts).toString('utf8'));
    requests.push(request);
    // Token counting and the like are not model turns.
    if (req.url !== '/v1/messages' && !req.url.startsWith('/v1/messages?')) {
      res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"input_tokens":12}');
      return;
    }
    const reply = await script(request);
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.end(messageStream(request, reply));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const close = () => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); });
  t?.after?.(close);
  return { baseURL: `http://127.0.0.1:${server.address().port}`, requests, stray, close };
}

/** What korvane's environment needs so that the claude it starts finds the script and stays offline. */
export function claudeEnv(model) {
  return {
    PATH: `${agentsBin}:${process.env.PATH}`,
    ANTHROPIC_BASE_URL: model.baseURL,
    ANTHROPIC_API_KEY: 'sk-ant-scripted',
    DISABLE_AUTOUPDATER: '1',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    DISABLE_TELEMETRY: '1',
    DISABLE_ERROR_REPORTING: '1',
    CLAUDE_CODE_MAX_RETRIES: '0',
    ENABLE_TOOL_SEARCH: 'false',
    npm_config_registry: 'http://127.0.0.1:9/',
    NPM_CONFIG_REGISTRY: 'http://127.0.0.1:9/',
  };
}
