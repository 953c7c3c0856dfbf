import { readFileSync } from 'node:fs';
// A minimal MCP client over stdio for the stand-ins and tests: one korvane mcp child,
// requests answered in order, one JSON object per line.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

export function startMcp(command, args, env) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  const waiting = new Map();
  let next = 1;
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  createInterface({ input: child.stdout }).on('line', (line) => {
    let msg;
    try { msg = JSON.parse(line); } catch { return; }
    const w = waiting.get(msg.id);
    if (!w) return;
    waiting.delete(msg.id);
    if (msg.error) w.reject(new Error(JSON.stringify(msg.error)));
    else w.resolve(msg.result);
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  exited.then(() => {
    for (const w of waiting.values()) w.reject(new Error(`korvane mcp exited: ${stderr}`));
    waiting.clear();
  });
  const request = (method, params) => new Promise((resolve, reject) => {
    const id = next++;
    waiting.set(id, { resolve, reject });
    child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
  });
  return {
    child,
    async initialize() {
      await request('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'stand-in', version: '1' } });
      child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
    },
    /** Calls a tool; yields {text, isError}. */
    async tool(name, args) {
      const r = await request('tools/call', { name, arguments: args });
      return { text: (r.content ?? []).map((c) => c.text).join(''), isError: r.isError === true };
    },
    close() {
      child.stdin.end();
      return exited;
    },
  };
}

/**
 * The korvane entry of an MCP configuration as `claude` receives it: Korvane hands over the path
 * of a private file (the text holds the ask token); the JSON text itself is taken too.
 */
export function korvaneServer(config) {
  const text = config.trimStart().startsWith('{') ? config : readFileSync(config, 'utf8');
  const server = JSON.parse(text).mcpServers.korvane;
  return { command: server.command, args: server.args, env: server.env ?? {} };
}
