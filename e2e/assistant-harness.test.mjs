// The Assistant with the harness engine: the real `claude` (installed by scripts/setup), started
// by the real korvane, talking to a scripted Messages API and calling korvane's own tools.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { startKorvane } from './support/korvane.mjs';
import { openAssistant, savedTurns, send, sessionId, turnEnded } from './support/assistant.mjs';
import { agentsBin, claudeEnv, conversationText, offeredTools, scriptedAnthropic, toolResults } from './stand-ins/anthropic.mjs';

const skip = existsSync(join(agentsBin, 'claude')) ? false : 'claude is not installed in tests/agents: run scripts/setup';

test('a claude turn streams into the transcript with its getCwd step, and the next turn resumes its session', { skip }, async (t) => {
  const model = await scriptedAnthropic(t, (request) => {
    // Side requests (titles, summaries) offer no tools of ours.
    if (!offeredTools(request).includes('mcp__korvane__getCwd')) return { text: 'Korvane session' };
    const history = conversationText(request);
    const results = toolResults(request);
    if (history.includes('second turn')) {
      return { text: history.includes('e2e-project') ? 'Resumed: the project is e2e-project.' : 'Resumed with no memory.' };
    }
    // Only the tool's own output: claude may append reminders to a result.
    if (results.call_cwd) return { text: `The project lives in ${results.call_cwd.trim().split('\n')[0]}.` };
    return { thinking: 'I should look where we are.', tool: 'mcp__korvane__getCwd', toolId: 'call_cwd', input: {} };
  });
  const k = await startKorvane(t, { env: claudeEnv(model) });
  const { page, bridge } = k;
  const project = join(k.home, 'e2e-project');
  await mkdir(project);
  await bridge.call('App', 'ChangeCwd', project);
  await bridge.call('Settings', 'Set', { provider: 'claude-code', agentModels: { 'claude-code': 'claude-sonnet-4-5' } });

  await openAssistant(page);
  assert.equal(await page.getByTestId('composer-provider').textContent(), 'Claude Code');
  await send(page, 'Where is this project?');
  await page.getByText(`The project lives in ${project}`).waitFor({ timeout: 60000 });
  await turnEnded(page);

  const step = page.getByTestId('tool-step');
  assert.equal(await step.getAttribute('data-tool'), 'getCwd');
  assert.equal(await step.getAttribute('data-state'), 'output-available');
  assert.equal(await page.getByTestId('reasoning-header').count(), 1);
  const id = await sessionId(page);
  const [first] = await savedTurns(k, id);
  assert.equal(first.provider, 'claude-code');
  assert.ok(first.result.harnessSessionId, 'the turn keeps claude\'s session id');

  await send(page, 'second turn: which project was it?');
  await page.getByText('Resumed: the project is e2e-project.').waitFor({ timeout: 60000 });
  await turnEnded(page);
  const [, second] = await savedTurns(k, id);
  assert.equal(second.result.harnessSessionId, first.result.harnessSessionId);
  assert.deepEqual(model.stray, []);
  await k.shot('assistant-claude-turn');

  // Another provider chosen in Settings: the chat can be read but not continued.
  await bridge.call('Settings', 'Set', { provider: 'opencode', agentModels: { 'claude-code': 'claude-sonnet-4-5' } });
  await page.evaluate(() => { location.hash = '#/overview'; });
  await page.getByRole('link', { name: 'Where is this project?' }).click();
  const alert = page.getByTestId('lock-alert');
  await alert.waitFor();
  assert.equal(await alert.textContent(), 'This chat was started with Claude Code. Switch back to it in Settings to continue.');
  const input = page.getByTestId('composer-input');
  assert.equal(await input.getAttribute('placeholder'), 'Continue this chat with Claude Code');
  assert.ok(await input.isDisabled());
  assert.ok(await page.getByRole('button', { name: 'Submit' }).isDisabled());
  await k.shot('assistant-locked');
});
