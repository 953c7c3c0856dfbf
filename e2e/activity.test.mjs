// The Activity view against the real korvane --browser: commands a harness's tool server (the
// real `korvane mcp`) runs while the view is open show up by themselves, beside the window's own
// (approved in the page's prompt); the filters narrow them; Export writes a copy and shows it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { korvaneBin, startKorvane } from './support/korvane.mjs';
import { startMcp } from './stand-ins/mcp-client.mjs';
import { openAssistant, send, turnEnded, useOpenRouter } from './support/assistant.mjs';
import { scriptedOpenRouter } from './stand-ins/openrouter.mjs';

const nonce = 'c0ffee00c0ffee00c0ffee00c0ffee00';

// A tool server as a harness run starts it: same HOME and keyring as the window, approved turn.
function toolServer(k) {
  const home = k.home;
  return startMcp(korvaneBin, ['mcp'], {
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(k.dir, 'bus')}`,
    SHELL: '',
    KORVANE_APPROVED: '1',
    KORVANE_RUN_NONCE: nonce,
    KORVANE_ENGINE: 'claude-code',
    KORVANE_ASK_ADDR: '',
    KORVANE_ASK_TOKEN: '',
  });
}

const rows = (page) => page.getByTestId('activity-row');
const commands = (page) => page.getByTestId('activity-command').allTextContents();

async function setModeOn(page, mode, ready) {
  await page.evaluate((m) => localStorage.setItem('korvane.mode', m), mode);
  await page.reload();
  await ready();
  await page.evaluate(() => document.fonts.ready);
}

const setMode = (page, mode) =>
  setModeOn(page, mode, () => page.getByTestId('view').getByRole('heading', { name: 'What the agent ran' }).waitFor());

test('activity: lists what tool servers run while open, filters, exports', async (t) => {
  // The file manager is a recorder: Export shows the copy there.
  const bin = await mkdtemp(join(tmpdir(), 'korvane-e2e-opener-'));
  t.after(() => rm(bin, { recursive: true, force: true }));
  const opened = join(bin, 'opened');
  await writeFile(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`);
  await chmod(join(bin, 'xdg-open'), 0o755);
  const k = await startKorvane(t, { env: { PATH: `${bin}:${process.env.PATH}` } });
  const { page, bridge } = k;

  // The sidebar entry sits between Deploy and Assistant.
  const nav = await page.locator('[data-sidebar=menu]').first().locator('[data-sidebar=menu-button]').allTextContents();
  assert.deepEqual(nav.map((s) => s.replace(/Ctrl\+\w$/, '')), ['Overview', 'Deploy', 'Activity', 'Assistant']);
  await page.getByRole('link', { name: 'Activity' }).click();
  await page.waitForFunction(() => location.hash === '#/activity');
  await page.getByText('Nothing has run yet.').waitFor();
  await page.getByText('Every command the agent runs will be listed here.').waitFor();
  assert.ok(await page.getByRole('button', { name: 'Export' }).isDisabled());
  await k.shot('activity-empty-light');

  // A harness's tool server runs commands while the view is open: no event reaches the page
  // from that process, the view finds them by the record's size.
  const mcp = toolServer(k);
  t.after(() => mcp.close());
  await mcp.initialize();
  const hostile = 'printf "\\033[2J\\033[31mred\\n" \n echo "two\nlines" # \x1b[31m</td><img src=x onerror=alert(1)>';
  const ran = [
    await mcp.tool('shellAccess', { script: 'echo hello from the harness' }),
    await mcp.tool('shellAccess', { script: 'ls /no/such/folder' }),
    await mcp.tool('shellAccess', { script: 'sudo systemctl restart nginx' }),
    await mcp.tool('shellAccess', { script: hostile }),
  ];
  assert.deepEqual(ran.map((r) => r.isError), [false, true, true, false]);
  await rows(page).nth(3).waitFor({ timeout: 10000 });

  // The window's own command, approved in the page's prompt, arrives at once by its event.
  const own = bridge.attempt('Tool', 'ShellAccess', 'uname -s', 'run-e2e-1');
  const q = page.getByTestId('question-prompt');
  await q.getByRole('button', { name: 'Run', exact: true }).click();
  assert.equal((await own).ok, true);
  await rows(page).nth(4).waitFor();
  assert.deepEqual(await commands(page), [
    'uname -s',
    'printf "\\033[2J\\033[31mred\\n"  ↵  echo "two ↵ lines" # ESC[31m</td><img src=x onerror=alert(1)>',
    'sudo systemctl restart nginx',
    'ls /no/such/folder',
    'echo hello from the harness',
  ]);
  assert.equal(await page.locator('img[src=x]').count(), 0, 'a command is text, never markup');
  const cells = async (i) => (await rows(page).nth(i).locator('td').allTextContents()).map((s) => s.trim());
  const [, where0, , decision0, outcome0] = await cells(0);
  assert.deepEqual([where0, decision0, outcome0], ['local', 'Allowed once', 'Exit 0']);
  assert.deepEqual((await cells(2)).slice(3, 6), ['Refused: sudo', 'Not run', '—']);
  assert.deepEqual((await cells(3)).slice(3, 5), ['Turn approved', 'Exit 2']);

  // Opened (here from the keyboard), a row shows the whole command, its escape made visible,
  // and where it came from.
  const toggle = rows(page).nth(1).getByRole('button');
  await toggle.focus();
  await page.keyboard.press('Enter');
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  const detail = page.locator('pre').filter({ hasText: 'onerror' });
  assert.equal(await detail.textContent(), hostile.replace('\x1b', 'ESC'));
  assert.equal(await detail.locator('[data-mark=ESC]').count(), 1, 'the escape is a tag of its own, not text');
  await page.getByText(nonce).waitFor();
  await page.getByText('Claude Code', { exact: true }).waitFor();
  await k.shot('activity-list-light');
  await page.setViewportSize({ width: 900, height: 700 });
  await k.shot('activity-list-narrow-light');
  await page.setViewportSize({ width: 1280, height: 800 });

  // Filters: text, decision, where; the address keeps them.
  const search = page.getByRole('searchbox', { name: 'Search commands' });
  await search.fill('HARNESS');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=activity-row]').length === 1);
  assert.deepEqual(await commands(page), ['echo hello from the harness']);
  assert.match(await page.evaluate(() => location.hash), /[?&]q=HARNESS/);
  await search.fill('');
  await page.getByRole('combobox', { name: 'Decision' }).click();
  await page.getByRole('option', { name: 'Refused: sudo' }).click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=activity-row]').length === 1);
  assert.deepEqual(await commands(page), ['sudo systemctl restart nginx']);
  await page.getByRole('combobox', { name: 'Where' }).click();
  await page.getByRole('option', { name: 'This computer' }).click();
  await search.fill('nothing like this ran');
  await page.getByText('No commands match these filters.').waitFor();
  await k.shot('activity-no-match-light');
  await page.getByRole('button', { name: 'Clear the filters' }).click();
  await rows(page).nth(4).waitFor();
  assert.equal(await search.inputValue(), '');

  // Export: a copy in Downloads, shown in the file manager.
  await mkdir(join(k.home, 'Downloads'));
  await page.getByRole('button', { name: 'Export' }).click();
  const toast = page.getByText(/^Exported to /);
  await toast.waitFor();
  const path = (await toast.textContent()).replace(/^Exported to /, '');
  assert.ok(path.startsWith(join(k.home, 'Downloads', 'korvane-activity-')), path);
  const copy = (await readFile(path, 'utf8')).trim().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(copy.map((e) => e.engine), ['claude-code', 'claude-code', 'claude-code', 'claude-code', 'openrouter']);
  assert.deepEqual(copy.map((e) => e.decision), ['turn approved', 'turn approved', 'refused: sudo', 'turn approved', 'asked: Run']);
  assert.equal(copy[4].runId, 'run-e2e-1');
  assert.equal(copy[0].runId, nonce);
  for (let i = 0; i < 50 && !existsSync(opened); i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal((await readFile(opened, 'utf8')).trim(), join(k.home, 'Downloads'));

  // Dark: the same list, and the empty filter state.
  await setMode(page, 'dark');
  await rows(page).nth(4).waitFor();
  await rows(page).nth(1).getByRole('button').click();
  await k.shot('activity-list-dark');
  await page.getByRole('searchbox', { name: 'Search commands' }).fill('nothing like this ran');
  await page.getByText('No commands match these filters.').waitFor();
  await k.shot('activity-no-match-dark');
});

test('activity: the empty record in dark mode', async (t) => {
  const k = await startKorvane(t);
  await k.page.evaluate(() => { location.hash = '#/activity'; });
  await setMode(k.page, 'dark');
  await k.page.getByText('Nothing has run yet.').waitFor();
  await k.shot('activity-empty-dark');
});

// Each shell step of an Assistant turn opens the activity view on its own entry.
test('activity: an Assistant tool step links to its entry', async (t) => {
  const call = (id, script) => ({ toolCalls: [{ id, name: 'shellAccess', args: JSON.stringify({ script }) }] });
  const model = await scriptedOpenRouter(t, (request, n) =>
    [call('one', 'echo first-step'), call('two', '\nset -e\necho second-step'), { text: 'Both ran.' }][n] ?? { text: 'Done.' });
  const k = await startKorvane(t, { browserArgs: model.browserArgs });
  await useOpenRouter(k);
  const { page } = k;
  await openAssistant(page);
  await send(page, 'Run the two steps.');
  // The second question can follow the first at once: each is told apart by its command.
  for (const step of ['first-step', 'second-step']) {
    const q = page.getByTestId('question-prompt').filter({ hasText: step });
    await q.getByRole('button', { name: 'Run', exact: true }).click({ timeout: 15000 });
    await q.waitFor({ state: 'detached' });
  }
  await turnEnded(page);
  const links = page.getByTestId('tool-step-link');
  assert.equal(await links.count(), 2);
  await k.shot('activity-assistant-links-light');
  await setModeOn(page, 'dark', () => page.getByTestId('tool-step-link').nth(1).waitFor());
  await k.shot('activity-assistant-links-dark');

  await links.nth(1).click();
  await page.getByTestId('view').getByRole('heading', { name: 'What the agent ran' }).waitFor();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=activity-row]').length === 1);
  assert.deepEqual(await commands(page), [' ↵ set -e ↵ echo second-step']);
  assert.equal(await page.getByRole('searchbox', { name: 'Search commands' }).inputValue(), 'set -e');
  assert.equal(await page.getByRole('combobox', { name: 'Where' }).textContent(), 'This computer');
  await page.goBack();
  await page.getByTestId('tool-step-link').first().click();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=activity-row]').length === 1);
  assert.deepEqual(await commands(page), ['echo first-step']);
});
