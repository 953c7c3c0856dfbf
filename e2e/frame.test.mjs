// The frame against the real korvane --browser: routes, shortcuts, the chat list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startKorvane } from './support/korvane.mjs';

const hash = (page) => page.evaluate(() => location.hash);
const waitHash = (page, want) => page.waitForFunction((w) => location.hash === w, want);

test('the bare root becomes /overview without leaving itself in the history', async (t) => {
  const k = await startKorvane(t);
  const { page } = k;
  await waitHash(page, '#/overview');
  // The header's title follows the route on the next render.
  await page.getByRole('heading', { level: 1, name: 'Overview', exact: true }).waitFor();

  // Loading the bare root adds one history entry, and that entry is /overview: Back leaves it.
  const origin = k.url.slice(0, k.url.indexOf('/?'));
  await page.goto(`${origin}/#/settings`);
  await waitHash(page, '#/settings');
  const before = await page.evaluate(() => history.length);
  await page.goto(`${origin}/`);
  await waitHash(page, '#/overview');
  assert.equal(await page.evaluate(() => history.length), before + 1);
  await page.goBack();
  await waitHash(page, '#/settings');

  // Going to the root from inside the app replaces that entry too.
  await page.getByRole('link', { name: /^Assistant/ }).click();
  await waitHash(page, '#/assistant');
  await page.evaluate(() => { location.hash = '#/'; });
  await waitHash(page, '#/overview');
  await page.goBack();
  await waitHash(page, '#/assistant');
});

test('Command or Control with J and I switch views; with Alt they do nothing', async (t) => {
  const { page } = await startKorvane(t);
  await waitHash(page, '#/overview');
  // No update server in tests: the indicator shows the running version alone.
  assert.equal(await page.getByTestId('version-line').textContent(), 'Version 0.9.7');
  const cases = [
    ['Meta+Alt+j', '#/overview'],
    ['Control+Alt+j', '#/overview'],
    ['Meta+j', '#/assistant'],
    ['Control+i', '#/settings'],
    ['Meta+Alt+i', '#/settings'],
    ['Control+j', '#/assistant'],
    ['Meta+i', '#/settings'],
  ];
  for (const [keys, want] of cases) {
    await page.keyboard.press(keys);
    // A shortcut that does nothing must not move us later either.
    await page.waitForTimeout(100);
    assert.equal(await hash(page), want, `after ${keys}`);
  }
  // The view behind the address loads on its own time: wait for its title, don't read it at once.
  await page.getByRole('heading', { level: 1, name: 'Settings', exact: true }).waitFor();
  assert.equal(await page.getByRole('heading', { level: 1 }).count(), 1);
});

test('the chat list: empty on a fresh install, deleting the open chat returns to a new one', async (t) => {
  const k = await startKorvane(t);
  const { page, bridge } = k;
  const chats = page.getByTestId('chat-list');
  await page.getByText('Nothing saved yet.').waitFor();
  assert.equal(await bridge.call('Sessions', 'List'), null, 'a fresh install has no index at all');

  const long = 'Why does the staging API return 502 after every deploy of the payments worker on Fridays';
  await bridge.call('Sessions', 'Save', 'chat-a', long, '[]');
  await bridge.call('Sessions', 'Save', 'chat-b', 'Check disk space on web-1', '[]');
  await bridge.call('Sessions', 'Save', 'chat-c', '<img src=x onerror=alert(1)>', '[]');
  await page.evaluate(() => window.dispatchEvent(new Event('sessions-changed')));
  await chats.getByRole('link').nth(2).waitFor();

  // Hostile names are text, not markup.
  await chats.getByText('<img src=x onerror=alert(1)>').waitFor();
  assert.equal(await page.locator('img[src=x]').count(), 0);

  // A long name is cut with an ellipsis and shown whole as a tooltip.
  const link = chats.getByRole('link', { name: long });
  const cut = await link.locator('span').evaluate((el) => el.scrollWidth > el.clientWidth);
  assert.ok(cut, 'the long name is truncated');
  await link.hover();
  await page.getByRole('tooltip').filter({ hasText: long }).waitFor();

  await link.click();
  await waitHash(page, '#/assistant?session=chat-a');
  await chats.locator('a[data-active=true]', { hasText: long }).waitFor();

  const remove = async (name) => {
    await chats.getByRole('link', { name }).hover();
    await page.getByRole('button', { name: `Delete ${name}` }).click();
    const dialog = page.getByRole('alertdialog');
    await dialog.getByText('Delete chat?').waitFor();
    await dialog.getByText(`“${name}” will be permanently deleted. This can't be undone.`).waitFor();
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await dialog.waitFor({ state: 'detached' });
  };

  // Deleting another chat leaves the open one alone.
  await remove('Check disk space on web-1');
  assert.equal(await hash(page), '#/assistant?session=chat-a');
  assert.equal(await chats.getByRole('link').count(), 2);

  // Deleting the open chat returns the Assistant to a new conversation.
  await remove(long);
  await waitHash(page, '#/assistant');
  await remove('<img src=x onerror=alert(1)>');
  await page.getByText('Nothing saved yet.').waitFor();
  assert.deepEqual(await bridge.call('Sessions', 'List'), []);
  await k.shot('chats-after-delete');
});
