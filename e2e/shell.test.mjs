// Inside Korvane's own window the page hands links, new windows and the clipboard to the
// desktop. The window marks itself before any page script runs; here Chromium is given the
// same mark, and the real native handlers answer (the system browser is a recorder).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startKorvane } from './support/korvane.mjs';

test('inside the window: outside links and new windows open in the system browser, the clipboard goes through the shell', async (t) => {
  const k = await startKorvane(t);
  const { page } = k;
  const log = join(k.dir, 'browser.log');
  const openedSoFar = async () => (await readFile(log, 'utf8')).trim().split('\n').slice(1);

  await page.addInitScript(() => {
    Object.defineProperty(window, '__KORVANE_SHELL__', { value: Object.freeze({ window: true, platform: 'linux' }) });
  });
  await page.reload();
  await page.getByTestId('version-line').waitFor();
  await page.evaluate(() => {
    const links = [
      ['https://example.com/docs?q=1', 'web'],
      ['MAILTO:ops@example.com', 'mail'],
      ['javascript:void(0)', 'script'],
      ['file:///etc/passwd', 'file'],
      ['#/settings', 'inside'],
    ];
    for (const [href, text] of links) {
      const a = document.createElement('a');
      a.href = href;
      a.style.display = 'block';
      a.innerHTML = `<span>${text}</span>`;
      document.querySelector('[data-testid=view]').prepend(a);
    }
  });
  const pagesBefore = k.context.pages().length;

  await page.getByText('web', { exact: true }).click(); // a click on the link's child counts too
  await page.getByText('mail', { exact: true }).click();
  await page.evaluate(() => window.open('https://example.org/new-window', '_blank'));
  await page.getByText('script', { exact: true }).click();
  await page.getByText('file', { exact: true }).click();
  await sleep(300);
  assert.deepEqual(await openedSoFar(), ['https://example.com/docs?q=1', 'MAILTO:ops@example.com', 'https://example.org/new-window']);
  assert.equal(k.context.pages().length, pagesBefore, 'no browser window of its own');

  // Links inside the interface still route inside it.
  await page.getByText('inside', { exact: true }).click();
  await page.waitForFunction(() => location.hash === '#/settings');

  // This machine has no display: the shell's clipboard refuses, and the page says so plainly.
  const write = await page.evaluate(() => navigator.clipboard.writeText('hello').then(() => 'ok', (e) => e.message));
  assert.equal(write, 'Clipboard write failed');
});
