// The bridge from inside a real page: every service answers, events arrive,
// failures come back as their text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, readFile, stat, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { startKorvane } from './support/korvane.mjs';

test('the page reaches all ten services, hears an event and sees an error', async (t) => {
  const k = await startKorvane(t);
  const { bridge } = k;

  const version = await bridge.call('App', 'Version');
  assert.deepEqual(Object.keys(version), ['current', 'latest']);
  assert.match(version.current, /^\d+\.\d+\.\d+$/);
  assert.equal(version.latest, '');

  const pending = await bridge.call('Ask', 'Pending');
  assert.ok(pending === null || (Array.isArray(pending) && pending.length === 0), JSON.stringify(pending));
  assert.match(await bridge.call('Tool', 'GetCwd'), /^\//);

  // No server is connected: the SSH service answers with its own sentence.
  const ssh = await bridge.attempt('SSH', 'Disconnect', 'nobody@127.0.0.1:22');
  assert.deepEqual(ssh, { ok: false, error: 'no session "nobody@127.0.0.1:22"' });

  // A tool server's pending secret request, answered (declined) from the page.
  const request = join(k.home, '.config', 'Korvane', 'secret-request.json');
  await mkdir(dirname(request), { recursive: true });
  await writeFile(request, '{}');
  assert.equal(await bridge.call('Harness', 'ResolveSecret', 'E2E_TOKEN', ''), null);
  assert.equal(existsSync(request), false);

  const config = await bridge.call('Settings', 'Get');
  assert.deepEqual(Object.keys(config),
    ['model', 'agentModels', 'provider', 'servers', 'hideToolCalls', 'experimentalAck']);

  const connectors = await bridge.call('Connectors', 'CheckAll');
  assert.ok(connectors.length >= 8, JSON.stringify(connectors));
  assert.deepEqual(Object.keys(connectors[0]),
    ['name', 'displayName', 'installed', 'checked', 'authenticated', 'version']);

  assert.equal(await bridge.call('Sessions', 'Save', 'c1', 'First chat', '[]'), null);
  const sessions = await bridge.call('Sessions', 'List');
  assert.deepEqual(sessions.map((s) => [s.id, s.name]), [['c1', 'First chat']]);

  assert.match(await bridge.call('Skills', 'Catalog'), /korvane-/);

  assert.equal(await bridge.call('Overview', 'GenerateOverview',
    JSON.stringify({ summary: 'All quiet', insight: '', hosts: [], apps: [] })), null);
  await bridge.waitForEvent('overview:updated');
  assert.equal((await bridge.call('Overview', 'Get')).summary, 'All quiet');

  const clone = await bridge.attempt('App', 'CloneRepo', '..');
  assert.deepEqual(clone, { ok: false, error: 'cannot derive a folder name from ".."' });
  const unknown = await bridge.attempt('Settings', 'Gett');
  assert.deepEqual(unknown, { ok: false, error: 'Settings has no method "Gett"' });
  const harness = await bridge.call('Harness', 'Check', 'no-such-harness');
  assert.deepEqual(harness, { installed: false, version: '' });

  await k.shot('bridge-page');
});

test('the browser is handed a private file, never the token itself', async (t) => {
  const k = await startKorvane(t);
  const token = k.url.split('token=')[1];
  assert.ok(!k.opened.includes(token), `the browser's arguments are visible to every user: ${k.opened}`);
  assert.equal((await stat(k.opened)).mode & 0o077, 0, 'only the user may read the file');
  assert.ok((await readFile(k.opened, 'utf8')).includes(k.url));
  // A second tab signs in with the same address.
  const second = await k.context.newPage();
  await second.goto(k.url);
  await second.waitForFunction(() => location.pathname === '/' && !location.search);
  assert.equal(await second.title(), await k.page.title());
  // Ctrl+C (SIGTERM here) ends Korvane cleanly.
  const how = await k.stop();
  assert.deepEqual(how, { code: 0, signal: null });
});
