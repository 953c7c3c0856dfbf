// The Assistant end to end with the direct engine: the real korvane --browser on a temporary
// HOME, its real sandboxed shell and stores, and a scripted model behind OpenRouter's address.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startKorvane } from './support/korvane.mjs';
import { answerQuestion, openAssistant, savedConversation, savedTurns, send, sessionId, turnEnded, useOpenRouter } from './support/assistant.mjs';
import { messagesOf, scriptedOpenRouter, toolResults } from './stand-ins/openrouter.mjs';

/** How many processes run a command line containing `text`. */
function commandsRunning(text) {
  let n = 0;
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(text)) n++;
    } catch {
      // gone meanwhile
    }
  }
  return n;
}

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

/** The last user prompt of a chat request and the tool results that followed it. */
function progress(request) {
  const messages = request.body.messages;
  let i = messages.length - 1;
  while (i >= 0 && messages[i].role !== 'user') i--;
  const prompt = typeof messages[i].content === 'string' ? messages[i].content : JSON.stringify(messages[i].content);
  return { prompt, results: messages.slice(i + 1).filter((m) => m.role === 'tool').length };
}

const SERVICES = {
  intro: 'Two services, two homes.',
  services: [
    { name: 'web', path: 'apps/web', kind: 'frontend', provider: 'Vercel', stack: 'Next.js · React / Tailwind', why: 'Edge rendering close to users.', runs: 'Serverless functions', alternatives: ['Cloudflare Pages'] },
    { name: 'db', path: '.', kind: 'database', provider: 'Neon', stack: ['Postgres 16'], warning: 'Free tier sleeps after five minutes.' },
  ],
};
const PLAN = {
  summary: 'Deploy web to Vercel and create the database on Neon.',
  steps: [
    { title: 'Create the Neon project', service: 'db', impact: 'safe', detail: 'A new project in the eu-central region.' },
    { title: 'Deploy web', service: 'web', impact: 'caution', detail: 'vercel deploy --prod' },
    { title: 'Run migrations', service: 'db', impact: 'destructive', detail: 'Drops the old sessions table.' },
  ],
};

test('approvals: "Run everything this turn", the plan card\'s "Go ahead" for the next turn only, "Create plan" on the providers card', async (t) => {
  const shell = (id, script) => ({ toolCalls: [call(id, 'shellAccess', { script })] });
  const model = await scriptedOpenRouter(t, (request) => {
    const { prompt, results } = progress(request);
    if (prompt === 'Check both hosts') {
      return [shell('c1', 'echo first'), shell('c2', 'echo second'), { toolCalls: [call('p1', 'proposeProviders', { args: SERVICES })] }, { text: 'Those are my picks.' }][results];
    }
    if (prompt === 'Go with these providers.') {
      return [{ toolCalls: [call('plan1', 'proposePlan', JSON.stringify({ args: PLAN }))] }, { text: 'Here is the plan, step by step.' }][results];
    }
    if (prompt === 'Go ahead — run this plan as it stands.') return [shell('d1', 'echo deployed'), { text: 'Deployed.' }][results];
    if (prompt === 'Check again') return [shell('a1', 'echo again'), { text: 'Checked again.' }][results];
    return { text: `unexpected prompt ${prompt}` };
  });
  const k = await startKorvane(t, { browserArgs: model.browserArgs });
  await useOpenRouter(k);
  const { page, bridge } = k;
  const questions = async () => (await bridge.events('ask:question')).map((e) => e.args[0].command);
  await openAssistant(page);

  // One approval for the whole turn: the second command runs without asking.
  await send(page, 'Check both hosts');
  await answerQuestion(page, 'Run everything this turn', { command: 'echo first' });
  const providers = page.getByTestId('providers-card');
  await providers.waitFor({ timeout: 15000 });
  await page.getByText('Those are my picks.').waitFor();
  await turnEnded(page);
  assert.deepEqual(await questions(), ['echo first']);
  assert.match(toolResults(model.requests[2]).c2, /^second/);
  assert.equal(await page.getByTestId('tool-group-heading').textContent(), 'Ran 2 tool calls through Korvane');

  // The providers card: header, rows, chips, the warning, the explanation behind its toggle.
  assert.equal(await providers.locator('.eyebrow').first().textContent(), 'Suggested providers · 2 services');
  const rows = providers.getByTestId('provider-row');
  assert.equal(await rows.count(), 2);
  assert.match(await rows.nth(0).textContent(), /apps\/web/);
  assert.doesNotMatch(await rows.nth(1).textContent(), /^db\./);
  assert.deepEqual(await rows.nth(0).getByTestId('stack').locator('span').allTextContents(), ['Next.js', 'React', 'Tailwind']);
  assert.match(await rows.nth(1).getByRole('note').textContent(), /Free tier sleeps/);
  await rows.nth(0).getByRole('button', { name: 'Why this provider' }).click();
  await rows.nth(0).getByText('Edge rendering close to users.').waitFor();
  await rows.nth(0).getByRole('button', { name: 'Hide' }).waitFor();

  // "Create plan" sends its prompt as the user's next message; the old card loses its button.
  await providers.getByRole('button', { name: 'Create plan' }).click();
  const plan = page.getByTestId('plan-card');
  await plan.waitFor({ timeout: 15000 });
  await turnEnded(page);
  assert.equal(await page.getByTestId('user-message').nth(1).textContent(), 'Go with these providers.');
  assert.equal(await providers.getByRole('button', { name: 'Create plan' }).count(), 0);
  assert.deepEqual(await plan.getByTestId('plan-step').locator('[data-impact]').allTextContents(), ['Safe', 'Changes things', 'Hard to undo']);
  // Both cards in view, in both modes, for a look at them.
  await page.setViewportSize({ width: 1280, height: 1500 });
  await k.shot('assistant-cards-light');
  await page.evaluate(() => document.documentElement.classList.add('dark'));
  await sleep(400); // colours fade into the dark palette
  await k.shot('assistant-cards-dark');
  await page.evaluate(() => document.documentElement.classList.remove('dark'));
  await page.setViewportSize({ width: 1280, height: 800 });

  // "Go ahead": the next turn's command runs without a question...
  await plan.getByRole('button', { name: 'Go ahead' }).click();
  await page.getByText('Deployed.').waitFor({ timeout: 15000 });
  await turnEnded(page);
  assert.equal(await page.getByTestId('user-message').nth(2).textContent(), 'Go ahead — run this plan as it stands.');
  assert.deepEqual(await questions(), ['echo first']);
  assert.equal(await plan.getByRole('button', { name: 'Go ahead' }).count(), 0);

  // ...and the turn after it asks again.
  await send(page, 'Check again');
  await answerQuestion(page, 'Deny', { command: 'echo again' });
  await page.getByText('Checked again.').waitFor({ timeout: 15000 });
  assert.deepEqual(await questions(), ['echo first', 'echo again']);
});

test('a secret handed over through its dialog never reaches the transcript, the saved chat or the model', async (t) => {
  const SECRET = 'hunter2-e2e-Xq9';
  const command = 'echo "connecting with $SECRET_DB_PASSWORD"';
  const model = await scriptedOpenRouter(t, (request) => {
    const { results } = progress(request);
    return [
      { toolCalls: [call('s1', 'secretRequest', { name: 'DB_PASSWORD', reason: 'Connect to the production database' })] },
      { toolCalls: [call('s2', 'shellAccess', { script: command })] },
      { text: 'Connected; the password stayed with you.' },
    ][results];
  });
  const k = await startKorvane(t, { browserArgs: model.browserArgs });
  await useOpenRouter(k);
  const { page } = k;
  await openAssistant(page);
  await send(page, 'Connect to the database');

  const dialog = page.getByTestId('secret-prompt');
  await dialog.waitFor({ timeout: 15000 });
  await dialog.getByText('DB_PASSWORD required').waitFor();
  await dialog.getByPlaceholder('DB_PASSWORD').fill(SECRET);
  await dialog.getByRole('button', { name: 'Provide' }).click();
  await answerQuestion(page, 'Run', { command });
  await page.getByText('Connected; the password stayed with you.').waitFor({ timeout: 15000 });
  await turnEnded(page);

  // The command ran with the value, and its output came back with the name in its place.
  const output = toolResults(model.requests[2]).s2;
  assert.match(output, /^connecting with \$SECRET_DB_PASSWORD\n?$/);
  assert.match(toolResults(model.requests[1]).s1, /^The user provided DB_PASSWORD\. Its value is deliberately withheld/);

  // Open every step, so whatever the transcript holds is on the page.
  for (const row of await page.getByTestId('tool-step').all()) await row.getByRole('button').first().click();
  // The command's result, not its parameters, whose highlighted string holds the same words.
  const result = page.locator('[data-testid=tool-step][data-tool=shellAccess] pre').last();
  await result.getByText('connecting with $SECRET_DB_PASSWORD', { exact: true }).waitFor();
  const pageText = await page.evaluate(() => document.documentElement.outerHTML + JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  assert.equal(pageText.includes(SECRET), false, 'the value is on the page');
  const saved = await savedConversation(k, await sessionId(page));
  assert.equal(JSON.stringify(saved).includes(SECRET), false, 'the value is in the saved conversation');
  assert.ok(model.bodies().every((b) => !b.includes(SECRET)), 'the value was sent to the model');
});

test('Stop during a long command ends the turn, keeps its partial answer, and leaves that answer out of the next turn\'s history', async (t) => {
  const model = await scriptedOpenRouter(t, (request, n) => {
    if (n === 0) return { text: 'Starting the long job.', toolCalls: [call('long', 'shellAccess', { script: 'sleep 60; echo finished' })] };
    return { text: 'The last job was stopped.' };
  });
  const k = await startKorvane(t, { browserArgs: model.browserArgs });
  await useOpenRouter(k);
  const { page } = k;
  await openAssistant(page);
  await send(page, 'Run the long job');
  await answerQuestion(page, 'Run', { command: 'sleep 60; echo finished' });
  await page.getByText('Starting the long job.').waitFor({ timeout: 15000 });
  assert.ok(commandsRunning('sleep 60; echo finished') > 0, 'the command runs');
  await page.getByRole('button', { name: 'Stop' }).click();
  await turnEnded(page, 10000);

  const id = await sessionId(page);
  let [stopped] = await savedTurns(k, id);
  for (let i = 0; i < 50 && stopped.result?.text !== 'Starting the long job.'; i++) {
    await sleep(100);
    [stopped] = await savedTurns(k, id);
  }
  assert.equal(stopped.result.text, 'Starting the long job.');
  assert.deepEqual(stopped.result.messages, [{ role: 'user', content: 'Run the long job' }]);
  assert.equal(model.requests.length, 1, 'the stopped turn asked the model nothing more');
  // Stopping the turn cancelled its command.
  for (let i = 0; commandsRunning('sleep 60; echo finished') > 0; i++) {
    assert.ok(i < 50, 'the stopped command is still running');
    await sleep(100);
  }

  await send(page, 'What happened?');
  await page.getByText('The last job was stopped.').waitFor({ timeout: 15000 });
  const history = model.requests[1].body.messages.filter((m) => m.role !== 'system');
  assert.deepEqual(history, [{ role: 'user', content: 'Run the long job' }, { role: 'user', content: 'What happened?' }]);
});

test('a prompt handed over in the address with hidden=1 and a name starts a new chat by that name, without a user message', async (t) => {
  const model = await scriptedOpenRouter(t, () => ({ text: 'Looking at the repository now.' }));
  const k = await startKorvane(t, { browserArgs: model.browserArgs });
  await useOpenRouter(k);
  const { page } = k;
  const prompt = 'Deploy the repository in ~/Korvane/workspaces/api';
  await page.evaluate((p) => {
    location.hash = `#/assistant?prompt=${encodeURIComponent(p)}&hidden=1&name=${encodeURIComponent('Deploy api')}`;
  }, prompt);
  await page.getByText('Looking at the repository now.').waitFor({ timeout: 15000 });
  await page.getByRole('link', { name: 'Deploy api' }).waitFor();
  assert.equal(await page.getByTestId('user-message').count(), 0);
  assert.deepEqual(messagesOf(model.requests[0], 'user'), [prompt]);
  // The address now names the chat alone, so a reload does not run the prompt again.
  assert.match(await page.evaluate(() => location.hash), /^#\/assistant\?session=[0-9a-f-]{36}$/);
  await page.reload();
  await page.getByText('Looking at the repository now.').waitFor();
  assert.equal(model.requests.length, 1);
});

test('the empty chat offers prompts that fill the composer; the transcript follows a streaming answer until the reader scrolls up', async (t) => {
  const paragraphs = Array.from({ length: 80 }, (_, i) => `Line ${i + 1} of the report.`).join('\n\n');
  const model = await scriptedOpenRouter(t, () => ({ reasoning: 'Reading the logs.', text: paragraphs, gapMs: 25 }));
  const k = await startKorvane(t, { browserArgs: model.browserArgs });
  await useOpenRouter(k);
  const { page } = k;
  await openAssistant(page);

  const empty = page.getByTestId('empty-chat');
  await empty.getByText('How can I help with your servers?').waitFor();
  await empty.getByText('Propose a change and the agent plans it first. Reply “go” to run.').waitFor();
  assert.deepEqual(await empty.getByRole('button').allTextContents(), [
    "What's running on my server right now?",
    'Check disk space and tell me what\'s safe to clear',
    'Why did the last deploy fail?',
  ]);
  await k.shot('assistant-empty-light');
  await page.evaluate(() => document.documentElement.classList.add('dark'));
  await sleep(400);
  await k.shot('assistant-empty-dark');
  await page.evaluate(() => document.documentElement.classList.remove('dark'));

  const input = page.getByTestId('composer-input');
  await empty.getByRole('button', { name: 'Why did the last deploy fail?' }).click();
  assert.equal(await input.inputValue(), 'Why did the last deploy fail?');
  await input.press('Shift+Enter');
  await input.pressSequentially('Check nginx too.');
  assert.equal(await input.inputValue(), 'Why did the last deploy fail?\nCheck nginx too.');
  assert.equal(model.requests.length, 0, 'filling the composer sends nothing');

  const scroller = page.getByTestId('transcript-scroller');
  const distance = () => scroller.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
  await input.press('Enter');
  await page.getByText('Line 30 of the report.').waitFor({ timeout: 15000 });
  // It follows on the next frame after the answer grows.
  await page.waitForFunction(() => {
    const el = document.querySelector('[data-testid=transcript-scroller]');
    return el.scrollHeight - el.scrollTop - el.clientHeight < 40;
  }, null, { timeout: 5000 });
  await k.shot('assistant-streaming');

  // Scrolled up: the view stays where the reader put it while the answer grows.
  await scroller.hover();
  await page.mouse.wheel(0, -400);
  await page.waitForFunction(() => {
    const el = document.querySelector('[data-testid=transcript-scroller]');
    return el.scrollHeight - el.scrollTop - el.clientHeight > 300;
  });
  // The wheel scrolls smoothly: wait for it to come to rest first.
  let top = await scroller.evaluate((el) => el.scrollTop);
  for (let settled = false; !settled;) {
    await sleep(250);
    const now = await scroller.evaluate((el) => el.scrollTop);
    settled = now === top;
    top = now;
  }
  await page.getByText('Line 60 of the report.').waitFor({ timeout: 15000 });
  // The browser's scroll anchoring may shift it by a line as blocks above settle; it must
  // not follow the answer down.
  const after = await scroller.evaluate((el) => el.scrollTop);
  assert.ok(Math.abs(after - top) < 60, `stayed near ${top}, now ${after}`);
  assert.ok(await distance() > 300, 'the transcript followed the answer after the reader scrolled up');

  // Back at the bottom it follows again, to the end.
  await scroller.evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
  await page.getByText('Line 80 of the report.').waitFor({ timeout: 15000 });
  await turnEnded(page);
  await page.waitForFunction(() => {
    const el = document.querySelector('[data-testid=transcript-scroller]');
    return el.scrollHeight - el.scrollTop - el.clientHeight < 40;
  });
});
