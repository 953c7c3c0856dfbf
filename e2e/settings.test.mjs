// The Settings page against the real services: provider choice and the experimental
// confirmation, the OpenRouter key in the (test) keyring, harness detection with stand-in
// programs, allowed servers, connectors with stand-in CLIs, and pictures of the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { eventually, startKorvane } from './support/korvane.mjs';
import { routeOpenRouter } from './support/openrouter-route.mjs';
import { standInBin } from './support/stand-in-bin.mjs';

const settingsAddress = (k) => `${k.url.slice(0, k.url.indexOf('/?'))}/#/settings`;

async function openSettings(k) {
  await k.page.goto(settingsAddress(k));
  await k.page.getByTestId('settings-view').waitFor();
}

const provider = (page, id) => page.getByTestId(`provider-${id}`);
const toast = (page, text) => page.locator('[data-sonner-toast]', { hasText: text });

async function config(k) {
  return k.bridge.call('Settings', 'Get');
}

test('provider switches: the experimental dialog appears once, and the selected provider stays on', async (t) => {
  const k = await startKorvane(t);
  const { page } = k;
  await openSettings(k);
  const use = (label) => page.getByRole('switch', { name: `Use ${label}` });
  await eventually('OpenRouter selected', async () => (await use('OpenRouter').getAttribute('aria-checked')) === 'true');

  // Turning the selected row's switch leaves it selected.
  await use('OpenRouter').click();
  assert.equal(await use('OpenRouter').getAttribute('aria-checked'), 'true');

  // Cursor asks first; cancelling changes nothing.
  await use('Cursor').click();
  const dialog = page.getByRole('alertdialog');
  await dialog.getByText("Use Cursor? It's experimental.").waitFor();
  await dialog
    .getByText("Cursor runs its own shell and file tools directly on your machine, outside Korvane's sandbox and approval prompts. Korvane's own tools are still gated.")
    .waitFor();
  await k.shot('settings-experimental-dialog');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await use('Cursor').getAttribute('aria-checked'), 'false');
  let c = await config(k);
  assert.ok(c.provider === '' || c.provider === 'openrouter', `provider unchanged, got ${JSON.stringify(c.provider)}`);
  assert.equal(c.experimentalAck, null);

  // Confirming records the acknowledgement and switches.
  await use('Cursor').click();
  await dialog.getByRole('button', { name: 'I understand, use it' }).click();
  await dialog.waitFor({ state: 'detached' });
  await eventually('cursor stored', async () => (await config(k)).provider === 'cursor');
  c = await config(k);
  assert.deepEqual(c.experimentalAck, ['cursor']);
  assert.equal(await use('Cursor').getAttribute('aria-checked'), 'true');
  assert.equal(await use('OpenRouter').getAttribute('aria-checked'), 'false');

  // From now on, and on a later visit, Cursor switches without asking.
  await use('OpenRouter').click();
  await eventually('openrouter stored', async () => (await config(k)).provider === 'openrouter');
  await page.getByRole('link', { name: 'Overview' }).click();
  await page.getByTestId('overview-view').waitFor();
  await page.getByRole('link', { name: /Settings/ }).click();
  await page.getByTestId('settings-view').waitFor();
  await eventually('OpenRouter selected on return', async () => (await use('OpenRouter').getAttribute('aria-checked')) === 'true');
  await use('Cursor').click();
  await eventually('cursor stored again', async () => (await config(k)).provider === 'cursor');
  assert.equal(await page.getByRole('alertdialog').count(), 0);
  assert.deepEqual((await config(k)).experimentalAck, ['cursor']);
});

test('the OpenRouter key: saved to the keyring masked, model chosen from the list, removed again', async (t) => {
  const k = await startKorvane(t);
  const { page } = k;
  const models = [
    { id: 'anthropic/claude-sonnet-4.5', name: 'Anthropic: Claude Sonnet 4.5', context_length: 1000000 },
    { id: 'x-ai/grok-4', name: 'xAI: Grok 4' },
    { id: 'nvidia/nemotron-nano-9b-v2:free', name: 'NVIDIA: Nemotron Nano 9B V2 (free)' },
  ];
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><circle cx="12" cy="12" r="10"/></svg>';
  // Only anthropic's logo loads; the others fail and must vanish.
  const calls = await routeOpenRouter(k.context, null, { models, logos: { anthropic: svg } });
  await openSettings(k);
  const row = provider(page, 'openrouter');
  await row.getByText('Not connected — add an API key below.').waitFor();
  assert.equal(calls.models, 0, 'the list is fetched only when the row opens');

  await page.getByRole('button', { name: 'OpenRouter settings' }).click();
  const field = row.locator('#apiKey');
  await field.waitFor();
  assert.equal(await field.getAttribute('placeholder'), 'sk-or-v1-...');
  assert.equal(await field.getAttribute('type'), 'password', 'a key being typed is not shown either');

  // A key of blanks is refused before anything is called.
  // (Enter here; Save is clicked further down.)
  await field.fill('    ');
  await field.press('Enter');
  await toast(page, 'Enter a key first.').waitFor();
  assert.equal(await k.bridge.call('Settings', 'GetAPIKey'), '');

  // Choose a model: search by part of the id, the logo shows where it loads.
  const picker = row.getByTestId('model-picker');
  assert.equal((await picker.textContent()).trim(), 'Select a model…');
  await picker.click();
  const list = page.getByRole('listbox');
  await list.getByRole('option').nth(2).waitFor();
  await page.getByPlaceholder('Search models…').fill('zzz-nothing');
  await page.getByText('No models found.').waitFor();
  await page.getByPlaceholder('Search models…').fill('x-ai/');
  await eventually('one match', async () => (await list.getByRole('option').count()) === 1);
  await page.getByPlaceholder('Search models…').fill('sonnet');
  const option = list.getByRole('option', { name: /Claude Sonnet 4\.5/ });
  await option.getByTestId('model-logo').waitFor();
  await k.shot('settings-model-list');
  await option.click();
  // The list fades out over the rows; nothing below is clicked until it is gone.
  await list.waitFor({ state: 'detached' });
  assert.match(await picker.textContent(), /Anthropic: Claude Sonnet 4\.5/);
  await eventually('logo in the button', async () => (await picker.getByTestId('model-logo').count()) === 1);

  // The key is typed masked, shown on request (from the keyboard: Tab to the eye, Space), and
  // Enter saves key and model together. The eye's pointer path is taken on the saved key below.
  const key = 'sk-or-v1-e2e0123456789abcdefxyz';
  await field.fill(key);
  await field.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Show API key');
  await page.keyboard.press('Space');
  await row.getByRole('button', { name: 'Hide API key' }).waitFor({ timeout: 5000 });
  assert.equal(await field.getAttribute('type'), 'text');
  await field.press('Enter');
  await toast(page, 'Saved').waitFor();
  await row.getByText('Connected · API key saved.').waitFor();
  assert.equal(await k.bridge.call('Settings', 'GetAPIKey'), key);
  assert.equal((await config(k)).model, 'anthropic/claude-sonnet-4.5');

  // Saved, the key is shown masked until asked; the page never holds it whole in the DOM meanwhile.
  const saved = row.getByTestId('api-key-saved');
  assert.equal((await saved.textContent()).trim(), 'sk-or-v1-e2e...xyz');
  assert.ok(!(await page.content()).includes(key), 'the whole key is not in the page');
  await row.getByRole('button', { name: 'Show API key' }).click();
  await row.getByRole('button', { name: 'Hide API key' }).waitFor({ timeout: 5000 });
  assert.equal((await saved.textContent()).trim(), key);
  await row.getByRole('button', { name: 'Hide API key' }).click();
  await row.getByRole('button', { name: 'Show API key' }).waitFor({ timeout: 5000 });
  assert.equal((await saved.textContent()).trim(), 'sk-or-v1-e2e...xyz');

  // A new model choice without Save stores nothing and shows the row unsaved.
  await picker.click();
  await page.getByPlaceholder('Search models…').fill('grok');
  await list.getByRole('option', { name: /Grok 4/ }).click();
  await list.waitFor({ state: 'detached' });
  await row.getByText('Not connected — add an API key below.').waitFor();
  assert.equal(await picker.getByTestId('model-logo').count(), 0, 'a logo that fails to load is hidden');
  assert.equal((await config(k)).model, 'anthropic/claude-sonnet-4.5');
  assert.equal(await field.getAttribute('type'), 'password');

  // The list came once, even after closing and opening the row again.
  await page.getByRole('button', { name: 'OpenRouter settings' }).click();
  await page.getByRole('button', { name: 'OpenRouter settings' }).click();
  await picker.click();
  await list.getByRole('option').nth(2).waitFor();
  await page.keyboard.press('Escape');
  assert.equal(calls.models, 1);

  await row.getByRole('button', { name: 'Save' }).click();
  await row.getByText('Connected · API key saved.').waitFor();
  assert.equal((await config(k)).model, 'x-ai/grok-4');

  // Remove clears the keychain item and the model.
  await row.getByRole('button', { name: 'Remove' }).click();
  await toast(page, 'Removed from keychain.').waitFor();
  await row.getByText('Not connected — add an API key below.').waitFor();
  assert.equal(await k.bridge.call('Settings', 'GetAPIKey'), '');
  assert.equal((await config(k)).model, '');
  assert.equal(await field.inputValue(), '');
  assert.equal((await picker.textContent()).trim(), 'Select a model…');
  assert.ok(await row.getByRole('button', { name: 'Remove' }).isDisabled());
});

test('harness rows: detected with a stand-in program and its models, or the install hint', async (t) => {
  const bin = await standInBin(t, {
    'cursor-agent': [
      'case "$1" in',
      '  --version) echo "2026.01.28-9f3c1a2"; echo ;;',
      '  models) printf "Available models\\n\\nauto - Auto\\nsonnet-4.5 - Claude 4.5 Sonnet\\ngpt-5 - GPT-5\\n" ;;',
      '  *) exit 2 ;;',
      'esac',
    ].join('\n'),
  });
  const k = await startKorvane(t, { env: { PATH: `${bin}:${process.env.PATH}` } });
  const { page } = k;
  await openSettings(k);

  const cursor = provider(page, 'cursor');
  await cursor.getByText('Detected · uses your own subscription.').waitFor();
  await cursor.getByText('v2026.01.28-9f3c1a2').waitFor();
  const claude = provider(page, 'claude-code');
  await claude.getByText('Not found — the Claude Code CLI is not on PATH.').waitFor();

  await page.getByRole('button', { name: 'Claude Code settings' }).click();
  const hint = claude.getByTestId('install-hint');
  await hint.waitFor();
  assert.equal((await hint.textContent()).replace(/\s+/g, ' '), 'Install the claude CLI and sign in with claude /login to pick a model.');
  assert.equal(await hint.locator('code').count(), 2);

  // Opening Cursor closes Claude Code; its picker starts at the tool's own default.
  await page.getByRole('button', { name: 'Cursor settings' }).click();
  await hint.waitFor({ state: 'hidden' });
  const picker = cursor.getByTestId('model-picker');
  assert.equal((await picker.textContent()).trim(), "Default (CLI's own)");
  await picker.click();
  const list = page.getByRole('listbox');
  await list.getByRole('option', { name: /GPT-5/ }).waitFor();
  const options = list.getByRole('option');
  assert.equal(await options.count(), 4, 'the default, then the three models; the heading line is no model');
  assert.equal((await options.first().textContent()).trim(), "Default (CLI's own)");
  assert.match(await options.nth(1).textContent(), /^Auto\s*auto$/);
  await list.getByRole('option', { name: /Claude 4\.5 Sonnet/ }).click();
  // Saved at once, keeping the other harnesses' choices.
  await eventually('model stored', async () => (await config(k)).agentModels?.cursor === 'sonnet-4.5');
  assert.match(await picker.textContent(), /Claude 4\.5 Sonnet/);

  await picker.click();
  await list.getByRole('option', { name: "Default (CLI's own)" }).click();
  await eventually('default stored', async () => (await config(k)).agentModels?.cursor === '');
  await k.shot('settings-harness-rows');
});

test('servers: add with an empty port stores 22, a typed key path when no picker opens, remove', async (t) => {
  const k = await startKorvane(t);
  const { page } = k;
  await openSettings(k);
  const section = page.getByTestId('servers-section');
  await section.getByText('No server connected').waitFor();
  await section.getByRole('button', { name: 'Add server' }).click();

  const dialog = page.getByTestId('add-server-dialog');
  await dialog.getByText('Korvane connects over SSH using a private key you choose.').waitFor();
  assert.equal(await dialog.getByLabel('Port').inputValue(), '22');
  await dialog.getByText('No key selected').waitFor();

  // Missing fields: told what is needed, nothing stored, the dialog stays.
  await dialog.getByLabel('Name').fill('production-db');
  await dialog.getByRole('button', { name: 'Add server' }).click();
  await toast(page, 'Name, IP, user, and key are required.').waitFor();
  assert.equal((await config(k)).servers, null);

  // No display here: the picker fails with its reason and a field for the path appears.
  await dialog.getByRole('button', { name: 'Browse…' }).click();
  await toast(page, 'Could not open the file picker').waitFor();
  await toast(page, 'type the path instead').waitFor();
  const keyField = dialog.getByLabel('SSH key');
  await keyField.fill('/home/e2e/.ssh/id_ed25519');

  await dialog.getByLabel('IP address').fill(' 203.0.113.10 ');
  await dialog.getByLabel('Port').fill('');
  await dialog.getByLabel('User').fill('root');
  await k.shot('settings-add-server');
  await dialog.getByRole('button', { name: 'Add server' }).click();
  await dialog.waitFor({ state: 'detached' });

  const [stored] = (await config(k)).servers;
  assert.match(stored.id, /^[0-9a-f-]{36}$/);
  assert.deepEqual({ ...stored, id: '' }, {
    id: '', name: 'production-db', ipAddress: '203.0.113.10', port: '22', user: 'root', keyPath: '/home/e2e/.ssh/id_ed25519',
  });
  const list = section.getByTestId('server-list');
  await list.getByText('production-db').waitFor();
  await list.getByText('root@203.0.113.10:22 · id_ed25519').waitFor();

  // The form was reset; a second server keeps its port as typed.
  await section.getByRole('button', { name: 'Add server' }).click();
  assert.equal(await dialog.getByLabel('Name').inputValue(), '');
  assert.equal(await dialog.getByLabel('Port').inputValue(), '22');
  await dialog.getByLabel('Name').fill('staging with a rather long name that has to be cut short somewhere');
  await dialog.getByLabel('IP address').fill('staging.internal.example.com');
  await dialog.getByLabel('Port').fill('2222');
  await dialog.getByLabel('User').fill('deploy');
  await dialog.getByLabel('SSH key').fill('/home/e2e/.ssh/staging');
  await dialog.getByRole('button', { name: 'Add server' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual((await config(k)).servers.map((s) => s.port), ['22', '2222']);
  await list.getByText('deploy@staging.internal.example.com:2222 · staging').waitFor();
  await page.setViewportSize({ width: 1280, height: 1400 });
  await section.scrollIntoViewIfNeeded();
  await k.shot('settings-servers');

  await list.getByRole('button', { name: 'Remove production-db' }).click();
  await eventually('one server left', async () => (await config(k)).servers.length === 1);
  await list.getByText('production-db').waitFor({ state: 'detached' });
  assert.equal((await config(k)).servers[0].port, '2222');
});

test('connectors: install and sign-in run one at a time and stream their last lines under the row', async (t) => {
  const gate = await mkdtemp(join(tmpdir(), 'korvane-gate-'));
  t.after(() => rm(gate, { recursive: true, force: true }));
  const bin = await standInBin(t, {
    // npm install -g vercel: fifteen progress lines, then waits for the test, then installs.
    npm: [
      'for i in $(seq 1 15); do echo "added package $i of 15"; done',
      `while [ ! -e "${gate}/go" ]; do sleep 0.05; done`,
      'dir=$(dirname "$0")',
      'cat > "$dir/vercel" <<"EOF"',
      '#!/bin/sh',
      'case "$1" in',
      // The check says what it does, then waits for the test before it answers.
      `  whoami) echo "> Retrieving account…"; while [ ! -e "${gate}/checked" ]; do sleep 0.05; done; echo "Error: No existing credentials found. Please run \\\`vercel login\\\` or visit https://vercel.com/login"; exit 1 ;;`,
      '  login) echo "> Visit https://vercel.com/oauth/device?user_code=WXYZ-1234 to sign in"; echo "Error: timed out waiting for sign-in"; exit 1 ;;',
      'esac',
      'EOF',
      'chmod +x "$dir/vercel"',
    ].join('\n'),
  });
  const k = await startKorvane(t, { env: { PATH: `${bin}:${process.env.PATH}` } });
  const { page } = k;
  await openSettings(k);
  const row = page.getByTestId('connector-vercel');
  const status = row.getByTestId('connector-status');
  await eventually('vercel not installed', async () => (await status.textContent()) === 'vercel · Not installed');

  await row.getByRole('button', { name: 'Install' }).click();
  await row.getByRole('button', { name: 'Installing…' }).waitFor();
  const output = row.getByTestId('connector-output');
  await output.getByText('added package 15 of 15').waitFor();
  const lines = await output.locator(':scope > div').allTextContents();
  assert.deepEqual(lines, Array.from({ length: 12 }, (_, i) => `added package ${i + 4} of 15`));
  // Every other action waits.
  const others = page.getByTestId('connectors-section').getByRole('button', { name: /^(Install|Check sign-in|Connect)$/ });
  assert.ok((await others.count()) > 0);
  for (const b of await others.all()) assert.ok(await b.isDisabled());
  await k.shot('settings-connector-installing');

  await writeFile(join(gate, 'go'), '');
  await eventually('installed', async () => (await status.textContent()) === 'vercel · Installed · sign-in not checked');
  assert.equal(await output.count(), 0, 'a finished step clears its output');

  // The check streams its output under the row while it runs, then fails quietly: no error,
  // the row says not connected, offers Connect, and its output is cleared.
  await row.getByRole('button', { name: 'Check sign-in' }).click();
  await row.getByRole('button', { name: 'Checking…' }).waitFor();
  await output.getByText('> Retrieving account…').waitFor();
  await writeFile(join(gate, 'checked'), '');
  await eventually('checked', async () => (await status.textContent()) === 'vercel · Installed, not connected');
  assert.equal(await output.count(), 0, 'a finished check clears its output');

  // Connect fails: the error is reported and the output stays, with its address as a link.
  await row.getByRole('button', { name: 'Connect' }).click();
  await toast(page, 'Failed to connect vercel').waitFor();
  const link = output.getByRole('link', { name: 'https://vercel.com/oauth/device?user_code=WXYZ-1234' });
  await link.waitFor();
  await output.getByText('Error: timed out waiting for sign-in').waitFor();
  await k.context.route('https://vercel.com/**', (route) => route.fulfill({ status: 200, body: 'ok' }));
  const [opened] = await Promise.all([k.context.waitForEvent('page'), link.click()]);
  assert.equal(opened.url(), 'https://vercel.com/oauth/device?user_code=WXYZ-1234');
  await opened.close();
  assert.ok(await row.getByRole('button', { name: 'Connect' }).isEnabled());
  await row.scrollIntoViewIfNeeded();
  await k.shot('settings-connector-failed');
});

test('the settings page, light and dark', async (t) => {
  const k = await startKorvane(t);
  const { page } = k;
  await page.setViewportSize({ width: 1280, height: 2300 });
  for (const mode of ['light', 'dark']) {
    await openSettings(k);
    await page.getByTestId('theme-graphite').waitFor();
    await page.getByRole('radio', { name: /Zen/ }).click();
    await page.getByRole('radio', { name: mode === 'light' ? 'Light' : 'Dark', exact: true }).click();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'zen');
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), mode === 'dark');
    await page.getByRole('radio', { name: /Graphite/ }).click();
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem('korvane.theme'), localStorage.getItem('korvane.mode')]), ['graphite', mode]);
    await page.getByTestId('connector-placeholder').first().waitFor({ state: 'detached' });
    // Keyboard focus is visible on the first provider switch.
    await page.getByRole('switch', { name: 'Use OpenRouter' }).focus();
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    await page.evaluate(() => document.fonts.ready);
    await k.shot(`settings-${mode}`);
  }
});
