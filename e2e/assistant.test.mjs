// The Assistant end to end with the direct engine: the real korvane --browser on a temporary
// HOME, its real sandboxed shell and stores, and a scripted model behind OpenRouter's address.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startKorvane } from './support/korvane.mjs';
import { answerQuestion, openAssistant, savedTurns, send, sessionId, turnEnded, useOpenRouter } from './support/assistant.mjs';
import { messagesOf, scriptedOpenRouter, toolResults } from './stand-ins/openrouter.mjs';

const call = (id, name, args) => ({ id, name, args: JSON.stringify(args) });

const ANSWER = [
  'The disk is fine: **42%** used.',
  '',
  '| Mount | Used |',
  '|---|---|',
  '| / | 42% |',
  '',
  'To clear the package cache later:',
  '',
  '```bash',
  'sudo apt-get clean',
  '```',
].join('\n');

test('a direct turn: reasoning, an approved command in the real shell, a markdown answer; kept across a restart', async (t) => {
  const model = await scriptedOpenRouter(t, (request, n) => {
    if (n === 0) {
      return {
        reasoning: 'The user wants to know about disk usage, so I will look at it first.',
        toolCalls: [call('call_df', 'shellAccess', { script: "echo 'disk-ok: 42% used'" })],
        gapMs: 20,
      };
    }
    if (n === 1) return { text: ANSWER, gapMs: 5 };
    return { text: 'You asked me about the disk before.' };
  });
  const dir = await mkdtemp(join(tmpdir(), 'korvane-assistant-'));
  t.after(() => rm(dir, { recursive: true, force: true }));

  let k = await startKorvane(t, { browserArgs: model.browserArgs, dir });
  await useOpenRouter(k);
  let { page } = k;
  await openAssistant(page);
  await send(page, 'How full is the disk on this machine?');

  // While the command waits for approval the turn streams: its reasoning is open.
  const q = page.getByTestId('question-prompt');
  await q.waitFor({ timeout: 15000 });
  assert.equal(await page.getByTestId('reasoning-header').textContent(), 'Thinking...');
  assert.equal(await page.getByTestId('reasoning').getAttribute('data-state'), 'open');
  assert.equal(await page.getByTestId('working').textContent(), 'Working… (1 tool call)');
  await answerQuestion(page, 'Run', { command: "echo 'disk-ok: 42% used'" });

  await turnEnded(page);
  const id = await sessionId(page);
  assert.match(id, /^[0-9a-f-]{36}$/);

  // The model got the command's output from the real shell.
  assert.equal(model.requests.length, 2);
  assert.match(toolResults(model.requests[1]).call_df, /^disk-ok: 42% used\n?$/);

  // The transcript: the reasoning folded away, the completed step, the rendered answer.
  await page.waitForFunction(() => document.querySelector('[data-testid=reasoning]')?.getAttribute('data-state') === 'closed');
  assert.match(await page.getByTestId('reasoning-header').textContent(), /^Thought for \d+ seconds$/);
  assert.equal(await page.getByTestId('tool-group-heading').textContent(), 'Ran 1 tool call through Korvane');
  const step = page.getByTestId('tool-step');
  assert.equal(await step.getAttribute('data-state'), 'output-available');
  await step.getByRole('button').first().click();
  assert.match(await step.textContent(), /Parameters/);
  assert.match(await step.textContent(), /Result/);
  assert.match(await step.textContent(), /disk-ok: 42% used/);
  const answer = page.getByTestId('answer');
  assert.equal(await answer.locator('strong, [data-streamdown=strong]').first().textContent(), '42%');
  assert.deepEqual(await answer.locator('th').allTextContents(), ['Mount', 'Used']);
  assert.equal(await answer.locator('[data-slot=code-language]').textContent(), 'bash');
  assert.match(await answer.locator('[data-slot=code-block] pre').textContent(), /^sudo apt-get clean$/);
  // Highlighted: the command word and its arguments differ in colour.
  await page.waitForFunction(() => {
    const spans = [...document.querySelectorAll('[data-testid=answer] [data-slot=code-block] pre span')];
    return new Set(spans.map((s) => getComputedStyle(s).color)).size > 1;
  });
  await k.shot('assistant-direct-turn');

  // The conversation is in the sidebar, named by its prompt, and saved with the final result.
  await page.getByRole('link', { name: 'How full is the disk on this machine?' }).waitFor();
  const [turn] = await savedTurns(k, id);
  assert.equal(turn.prompt, 'How full is the disk on this machine?');
  assert.equal(turn.provider, 'openrouter');
  assert.equal(turn.result.text, ANSWER);
  assert.equal(turn.result.steps[0].state, 'output-available');

  // A restart of korvane on the same HOME: the conversation is still there and continues.
  await k.stop();
  k = await startKorvane(t, { browserArgs: model.browserArgs, dir });
  page = k.page;
  await page.getByRole('link', { name: 'How full is the disk on this machine?' }).click();
  await page.getByTestId('answer').waitFor();
  assert.equal(await page.getByTestId('reasoning-header').textContent(), 'Thought for a few seconds');
  assert.equal(await page.getByTestId('reasoning').getAttribute('data-state'), 'closed');
  assert.equal(await sessionId(page), id);
  await send(page, 'What did I ask you?');
  await page.getByText('You asked me about the disk before.').waitFor({ timeout: 15000 });

  // The second turn carried the whole first turn as history.
  const second = model.requests[2];
  assert.deepEqual(messagesOf(second, 'user'), ['How full is the disk on this machine?', 'What did I ask you?']);
  assert.match(toolResults(second).call_df, /disk-ok: 42% used/);
  const assistant = second.body.messages.filter((m) => m.role === 'assistant');
  assert.equal(assistant[0].tool_calls[0].function.name, 'shellAccess');
  assert.ok(assistant.some((m) => m.content === ANSWER), JSON.stringify(assistant));
  assert.equal((await savedTurns(k, id)).length, 2);
});
