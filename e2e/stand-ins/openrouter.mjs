// The OpenRouter API as the page meets it: Chromium resolves OpenRouter's host to a scripted
// chat-completions server on loopback (HTTPS with a throw-away certificate), so the page's
// direct engine streams real SSE from the real address it always uses.
//
//   const model = await scriptedOpenRouter(t, (request, n) => ({ text: 'Hello' }));
//   const k = await startKorvane(t, { browserArgs: model.browserArgs });
//   model.requests  every request body, in order
import { spawnSync } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startOpenRouterStub } from '../../frontend/src/agent/openrouter-stub.mjs';

export const OPENROUTER_HOST = 'openrouter.ai';

async function throwAwayCertificate() {
  const dir = await mkdtemp(join(tmpdir(), 'korvane-cert-'));
  try {
    const r = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1',
      '-subj', `/CN=${OPENROUTER_HOST}`, '-addext', `subjectAltName=DNS:${OPENROUTER_HOST}`,
      '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem')], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`openssl could not make a certificate: ${r.stderr}`);
    return { key: await readFile(join(dir, 'key.pem')), cert: await readFile(join(dir, 'cert.pem')) };
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

/** A scripted OpenRouter for one test; `script(request, n)` answers the n-th model call. */
export async function scriptedOpenRouter(t, script) {
  const stub = await startOpenRouterStub(script, { tls: await throwAwayCertificate() });
  t?.after?.(() => stub.close());
  return {
    requests: stub.requests,
    /** Only what the page sends to the model: every request body as text. */
    bodies: () => stub.requests.map((r) => JSON.stringify(r.body)),
    close: () => stub.close(),
    browserArgs: [
      `--host-resolver-rules=MAP ${OPENROUTER_HOST} 127.0.0.1:${stub.port}`,
      '--ignore-certificate-errors',
    ],
  };
}

/** The text of a chat request's messages of one role, in order. */
export function messagesOf(request, role) {
  return request.body.messages.filter((m) => m.role === role).map((m) =>
    typeof m.content === 'string' ? m.content : JSON.stringify(m.content));
}

/** The tool results a chat request carries, by call id. */
export function toolResults(request) {
  return Object.fromEntries(request.body.messages.filter((m) => m.role === 'tool')
    .map((m) => [m.tool_call_id, typeof m.content === 'string' ? m.content : JSON.stringify(m.content)]));
}
