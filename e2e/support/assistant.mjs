// Driving the Assistant view in e2e tests: the composer, the prompts a turn raises, and what
// a conversation leaves on disk.
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';

export const OPENROUTER_KEY = 'sk-or-v1-e2e-scripted';

/** Opens the Assistant on a new conversation. */
export async function openAssistant(page) {
  await page.evaluate(() => { location.hash = '#/assistant'; });
  await page.getByTestId('composer-input').waitFor();
}

/** Types a prompt and sends it with Enter. */
export async function send(page, text) {
  const input = page.getByTestId('composer-input');
  await input.fill(text);
  await input.press('Enter');
}

/** Waits for the question prompt and answers it with one of its options. */
export async function answerQuestion(page, option, { command } = {}) {
  const q = page.getByTestId('question-prompt');
  await q.waitFor({ timeout: 15000 });
  if (command !== undefined) {
    const shown = await q.getByTestId('question-command').textContent();
    if (shown !== command) throw new Error(`the approval shows ${JSON.stringify(shown)}, not ${JSON.stringify(command)}`);
  }
  await q.getByRole('button', { name: option, exact: true }).click();
  await q.waitFor({ state: 'detached' });
}

/** The id of the conversation the address shows. */
export const sessionId = (page) => page.evaluate(() => new URLSearchParams(location.hash.split('?')[1] ?? '').get('session'));

/** Waits until no turn is running (the composer offers Submit again). */
export async function turnEnded(page, timeout = 20000) {
  await page.getByRole('button', { name: 'Submit' }).waitFor({ timeout });
}

/** The saved conversation file, parsed: `{ id, name, messages (turns as JSON text), ... }`. */
export async function savedConversation(k, id) {
  return JSON.parse(await readFile(join(k.home, '.config', 'Korvane', 'sessions', `${id}.json`), 'utf8'));
}

export async function savedTurns(k, id) {
  return JSON.parse((await savedConversation(k, id)).messages);
}

/** An OpenRouter key in the keychain and the direct engine chosen. */
export async function useOpenRouter(k) {
  await k.bridge.call('Settings', 'SetAPIKey', OPENROUTER_KEY);
}
