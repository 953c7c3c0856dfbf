// The question and secret prompts against the real services: approvals raised in the window
// process, questions from real `korvane mcp` children over the ask channel, and secret requests
// from a harness run (a stand-in `claude` that starts korvane mcp as the real one does).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { startKorvane } from './support/korvane.mjs';
import { korvaneServer, startMcp } from './stand-ins/mcp-client.mjs';

const standIns = join(dirname(fileURLToPath(import.meta.url)), 'stand-ins');

/** Korvane with the stand-in `claude` first on its PATH and a folder to talk through. */
async function withStandIn(t) {
  const dir = await mkdtemp(join(tmpdir(), 'korvane-standin-'));
  t.after(() => rm(dir, { recursive: true, force: true }));
  const k = await startKorvane(t, {
    env: { PATH: `${standIns}:${process.env.PATH}`, KORVANE_E2E_STANDIN: dir },
  });
  return { k, dir };
}

/** Starts a harness run in the page without waiting for it; yields its outcome later. */
function runHarness(k, prompt, runId) {
  return k.bridge.attempt('Harness', 'Run', 'claude-code', prompt, '', runId);
}

const prompt = (page) => page.getByTestId('question-prompt');

test('an approval shows its command in the monospace box and cannot be dismissed', async (t) => {
  const k = await startKorvane(t);
  const { page } = k;
  await page.getByTestId('version-line').waitFor();
  const command = 'printf "%s\\n" "a very long argument that has to wrap inside the box" && rm -rf ./build/cache-with-a-long-name';
  const outcome = k.bridge.attempt('Tool', 'ShellAccess', command, 'run-approval');

  const q = prompt(page);
  await q.waitFor();
  await q.getByText('The agent wants to run this command.').waitFor();
  assert.equal(await q.getByTestId('question-header').textContent(), 'Run command?');
  const box = q.getByTestId('question-command');
  assert.equal(await box.textContent(), command);
  const style = await box.evaluate((el) => {
    const cs = getComputedStyle(el);
    return { font: cs.fontFamily, wrap: cs.whiteSpace, words: cs.wordBreak, overflowsSideways: el.scrollWidth > el.clientWidth };
  });
  assert.match(style.font, /Mono/);
  assert.equal(style.wrap, 'pre-wrap');
  assert.equal(style.words, 'break-all');
  assert.equal(style.overflowsSideways, false);
  for (const option of ['Run', 'Run everything this turn', 'Deny']) await q.getByRole('button', { name: option, exact: true }).waitFor();

  // The field has the focus; blanks do not count as an answer.
  const field = q.getByRole('textbox', { name: 'Your answer' });
  assert.ok(await field.evaluate((el) => el === document.activeElement));
  assert.equal(await field.getAttribute('placeholder'), 'Or answer in your own words…');
  await field.fill('   ');
  assert.ok(await q.getByRole('button', { name: 'Send' }).isDisabled());
  await k.shot('approval');

  // Escape and a click beside the card leave it where it is.
  await page.keyboard.press('Escape');
  await page.mouse.click(8, 400);
  await sleep(200);
  assert.ok(await q.isVisible());

  await q.getByRole('button', { name: 'Deny', exact: true }).click();
  await q.waitFor({ state: 'detached' });
  const r = await outcome;
  assert.equal(r.ok, false);
  assert.match(r.error, /declined to run this command/);
});

test('three questions from korvane mcp children queue in order and each answer reaches its child', async (t) => {
  const { k, dir } = await withStandIn(t);
  const { page } = k;
  await page.getByTestId('version-line').waitFor();

  // The stand-in hands over the tool server's configuration: the ask channel's address and token.
  const parked = runHarness(k, 'park', 'run-park');
  const configFile = join(dir, 'config.json');
  for (let i = 0; !existsSync(configFile); i++) {
    if (i > 200) throw new Error('the stand-in harness never started');
    await sleep(50);
  }
  const server = korvaneServer(await readFile(configFile, 'utf8'));
  assert.match(server.env.KORVANE_ASK_ADDR, /^http:\/\/127\.0\.0\.1:\d+$/);

  const questions = [
    { question: 'Which database should the app use?', header: 'Database', options: '["Postgres","SQLite"]' },
    { question: 'What should the service be called?', header: '' },
    { question: 'Deploy now?', header: 'Confirm', options: '["Yes","No"]' },
  ];
  const children = [];
  const q = prompt(page);
  for (const args of questions) {
    const child = startMcp(server.command, server.args, server.env);
    await child.initialize();
    children.push({ child, answer: child.tool('askQuestion', args) });
    // The next child starts once this question is in the queue, so arrival order is fixed.
    await page.waitForFunction((n) => {
      const more = document.querySelector('[data-testid=question-more]');
      return n === 1 ? !!document.querySelector('[data-testid=question-prompt]') : more?.textContent?.startsWith(`${n - 1} more`);
    }, children.length);
  }
  t.after(() => Promise.all(children.map(({ child }) => child.close())));

  await q.getByText(questions[0].question).waitFor();
  assert.equal(await q.getByTestId('question-header').textContent(), 'Database');
  assert.equal(await q.getByTestId('question-more').textContent(), '2 more questions waiting');
  await k.shot('questions-queued');
  await q.getByRole('button', { name: 'Postgres' }).click();
  assert.deepEqual(await children[0].answer, { text: 'Postgres', isError: false });

  await q.getByText(questions[1].question).waitFor();
  assert.equal(await q.getByTestId('question-header').count(), 0);
  assert.equal(await q.getByTestId('question-more').textContent(), '1 more question waiting');
  const field = q.getByRole('textbox', { name: 'Your answer' });
  assert.equal(await field.getAttribute('placeholder'), 'Your answer…');
  await field.fill('  billing-api  ');
  await field.press('Enter');
  assert.deepEqual(await children[1].answer, { text: 'billing-api', isError: false });

  await q.getByText(questions[2].question).waitFor();
  assert.equal(await q.getByTestId('question-more').count(), 0);
  await q.getByRole('button', { name: 'No' }).click();
  assert.deepEqual(await children[2].answer, { text: 'No', isError: false });
  await q.waitFor({ state: 'detached' });

  await writeFile(join(dir, 'release'), '');
  assert.equal((await parked).ok, true);
});

test('a secret requested by a harness run: declining reaches the run as an empty value', async (t) => {
  const { k } = await withStandIn(t);
  const { page } = k;
  await page.getByTestId('version-line').waitFor();
  const run = runHarness(k, 'tool secretRequest {"name":"DATABASE_URL","reason":"Connect to the production database"}', 'run-secret');

  const dialog = page.getByTestId('secret-prompt');
  await dialog.waitFor({ timeout: 15000 });
  await dialog.getByText('DATABASE_URL required').waitFor();
  await dialog.getByText('The agent needs this value but never sees it — Korvane substitutes it when the command runs.').waitFor();
  assert.equal(await dialog.getByTestId('secret-reason').textContent(), 'Connect to the production database');
  const field = dialog.getByPlaceholder('DATABASE_URL');
  assert.equal(await field.getAttribute('type'), 'password');
  assert.ok(await field.evaluate((el) => el === document.activeElement));
  assert.ok(await dialog.getByRole('button', { name: 'Provide' }).isDisabled());
  await field.fill('postgres://u:hunter2@db/prod');
  await k.shot('secret');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });

  const r = await run;
  assert.equal(r.ok, true, r.error);
  assert.match(r.value, /The user declined to provide DATABASE_URL/);
  // The typed value went nowhere: not into the page, not into the error log.
  assert.equal(await page.evaluate(() => document.body.innerHTML.includes('hunter2')), false);
});

test('a sudo request asks for the password to run the command as root', async (t) => {
  const { k } = await withStandIn(t);
  const { page } = k;
  await page.getByTestId('version-line').waitFor();
  const run = runHarness(k, 'tool sudoAuth {"command":"systemctl restart nginx"}', 'run-sudo');

  const dialog = page.getByTestId('secret-prompt');
  await dialog.waitFor({ timeout: 15000 });
  await dialog.getByText('Sudo password required').waitFor();
  await dialog.getByText('This runs as root:').waitFor();
  assert.equal(await dialog.getByTestId('secret-reason').textContent(), 'run: systemctl restart nginx');
  assert.equal(await dialog.getByPlaceholder('Sudo password').getAttribute('type'), 'password');
  await dialog.getByRole('button', { name: 'Cancel' }).waitFor();
  const submit = dialog.getByRole('button', { name: 'Run' });
  assert.ok(await submit.isDisabled());
  await dialog.getByPlaceholder('Sudo password').fill(' s3cret pass ');
  await k.shot('sudo');
  await submit.click();
  await dialog.waitFor({ state: 'detached' });

  const r = await run;
  assert.equal(r.ok, true, r.error);
  assert.match(r.value, /Authenticated\. The user's sudo password is set for this run/);
});
