// The Overview page against the real services: a snapshot is a hidden turn of the direct engine
// against a scripted model that calls generateOverview; the stored record fills the dashboard.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, startKorvane } from './support/korvane.mjs';
import { routeOpenRouter, startOpenRouterStub } from './support/openrouter-route.mjs';

const DAY = 86_400_000;
const HOUR = 3_600_000;
const at = (ms) => new Date(Date.now() + ms).toISOString();

const snapshot = {
  summary: '5 apps on web-1, db-1 and Vercel; one certificate runs out soon',
  insight: "api.shop.example.com's certificate expires in 10 days and db-1 is 85 % full.",
  hosts: [
    { name: 'web-1', os: 'Debian GNU/Linux 12 (bookworm)', bootedAt: at(-40 * DAY), diskUsedPct: 42, diskSize: '80G' },
    { name: 'db-1', os: 'Ubuntu 24.04.1 LTS', bootedAt: at(-3 * HOUR), diskUsedPct: 85, diskSize: '160G' },
  ],
  apps: [
    { name: 'shop-web', provider: 'vercel', kind: 'frontend', domain: 'https://shop.example.com', status: 'running', since: at(-12 * DAY), certExpires: '' },
    { name: 'shop-api', provider: 'web-1', kind: 'API', domain: 'api.shop.example.com', status: 'running', since: at(-3 * DAY), certExpires: at(10 * DAY + HOUR) },
    { name: 'postgres', provider: 'db-1', kind: 'App', domain: 'internal · 5432', status: 'running', since: at(-40 * DAY), certExpires: '' },
    { name: 'billing-worker-with-a-very-long-name-for-the-queue', provider: 'web-1', kind: 'App', domain: '', status: 'deploying', since: at(-5 * 60_000), certExpires: '' },
    { name: '<img src=x onerror=alert(1)>', provider: 'web-1', kind: 'App', domain: '', status: 'crashlooping', since: '', certExpires: '' },
  ],
};

// The page is already showing the Overview; passing through Settings mounts it afresh, so it
// reads what the test stored meanwhile.
async function visitOverview(k) {
  const base = k.url.slice(0, k.url.indexOf('/?'));
  await k.page.goto(`${base}/#/settings`);
  await k.page.getByTestId('settings-view').waitFor();
  await k.page.goto(`${base}/#/overview`);
  await k.page.getByTestId('overview-view').waitFor();
}

/** The colour a CSS custom property resolves to on this page, as the browser writes colours. */
const cssColour = (page, name) =>
  page.evaluate((n) => {
    const probe = document.createElement('span');
    probe.style.color = `var(${n})`;
    document.body.append(probe);
    const c = getComputedStyle(probe).color;
    probe.remove();
    return c;
  }, name);

test('without a key the snapshot fails and says why on the empty screen', async (t) => {
  const k = await startKorvane(t);
  const { page } = k;
  await visitOverview(k);
  const empty = page.getByTestId('overview-empty');
  await empty.getByText('No snapshot yet').waitFor();
  // No servers: only the Vercel source, and "Add a server" leads to Settings.
  assert.equal(await empty.getByRole('button', { name: 'Snapshot everything' }).count(), 0);
  assert.equal(await page.getByTestId('snapshot-sources').getByRole('button').count(), 1);
  assert.equal(await empty.getByRole('link', { name: 'Add a server' }).getAttribute('href'), '#/settings');

  await page.getByTestId('snapshot-sources').getByRole('button', { name: /Vercel/ }).click();
  await empty.getByText('The last snapshot failed: No OpenRouter API key set. Add one in Settings.').waitFor();
  await k.shot('overview-empty-failed');
});

test('a snapshot run stores the record and the dashboard shows it; the run outlives the page', async (t) => {
  let release;
  const gate = new Promise((r) => { release = r; });
  const stub = await startOpenRouterStub(async (_request, n) => {
    if (n === 0) {
      await gate;
      return { toolCalls: [{ id: 'call_overview', name: 'generateOverview', args: JSON.stringify(snapshot) }] };
    }
    if (n === 1) return { text: 'Stored the snapshot: 5 apps on 2 servers.' };
    return { status: 401, error: 'User not found.' };
  });
  t.after(() => stub.close());
  const k = await startKorvane(t);
  const { page, bridge } = k;
  await routeOpenRouter(k.context, stub);
  await bridge.call('Settings', 'SetAPIKey', 'sk-or-v1-overview-test-key');
  await bridge.call('Settings', 'AllowServer', { id: 's-1', name: 'web-1', ipAddress: '203.0.113.10', port: '', user: 'deploy', keyPath: '/k/web' });
  await bridge.call('Settings', 'AllowServer', { id: 's-2', name: 'db-1', ipAddress: '203.0.113.11', port: '2222', user: 'root', keyPath: '/k/db' });

  await visitOverview(k);
  const empty = page.getByTestId('overview-empty');
  await empty.getByText('No snapshot yet').waitFor();
  await page.getByTestId('snapshot-sources').getByText('deploy@203.0.113.10').waitFor();
  await k.shot('overview-empty');
  await empty.getByRole('button', { name: 'Snapshot everything' }).click();
  await empty.getByText('Taking a snapshot…').waitFor();
  await empty.getByRole('button', { name: 'Stop' }).waitFor();
  await k.shot('overview-taking');

  // The turn is hidden and holds only the snapshot prompt: both servers, then Vercel.
  await eventually('the model asked', () => stub.requests.length === 1);
  const user = stub.requests[0].body.messages.filter((m) => m.role === 'user');
  assert.equal(user.length, 1);
  const lines = String(user[0].content).split('\n');
  assert.equal(lines[1], '1. SSH into "web-1" (deploy@203.0.113.10:22) and snapshot the running services (use provider "web-1").');
  assert.equal(lines[2], '2. SSH into "db-1" (root@203.0.113.11:2222) and snapshot the running services (use provider "db-1").');
  assert.match(lines[3], /^3\. If the Vercel CLI is authed/);

  // Leaving the page does not stop the run; coming back shows it still going.
  await page.getByRole('link', { name: /Settings/ }).click();
  await page.getByTestId('settings-view').waitFor();
  await page.getByRole('link', { name: 'Overview' }).click();
  await empty.getByText('Taking a snapshot…').waitFor();

  release();
  const dashboard = page.getByTestId('overview-dashboard');
  await dashboard.waitFor();
  await eventually('the run to end', () => stub.requests.length === 2);
  const stored = await bridge.call('Overview', 'Get');
  assert.equal(stored.apps.length, 5);
  assert.ok(stored.updatedAt > 0);

  await page.getByTestId('overview-summary').getByText(snapshot.summary).waitFor();
  const figures = async () => page.getByTestId('figure-value').allTextContents();
  await eventually('figures', async () => (await figures()).join('|') === '3|2|<1m');
  await dashboard.getByText('/ 5').waitFor();
  await dashboard.getByTestId('insight').getByText(snapshot.insight).waitFor();

  const warn = await cssColour(page, '--warn');
  const ok = await cssColour(page, '--ok');
  const colour = (locator) => locator.evaluate((el) => getComputedStyle(el).color);
  assert.equal(await colour(page.getByTestId('needs-attention').getByTestId('figure-value')), warn);

  // The applications table.
  const rows = dashboard.getByTestId('app-row');
  assert.equal(await rows.count(), 5);
  const api = rows.nth(1);
  const badge = api.getByTestId('cert-badge');
  assert.equal(await badge.textContent(), 'cert 10d');
  assert.equal(await colour(badge), warn);
  await api.getByText('API · web-1').waitFor();
  const link = api.getByRole('link', { name: 'api.shop.example.com' });
  assert.equal(await link.getAttribute('href'), 'https://api.shop.example.com');
  // A scheme in the domain is not shown; a domain without a certificate date offers to open it.
  const web = rows.nth(0);
  await web.getByRole('link', { name: 'shop.example.com' }).hover();
  await page.getByRole('tooltip').filter({ hasText: 'Open shop.example.com' }).waitFor();
  // Radix closes a tooltip on the pointer's next move outside it, so move in steps.
  await page.mouse.move(0, 0, { steps: 5 });
  await page.getByRole('tooltip').waitFor({ state: 'detached' });
  await link.hover();
  await page.getByRole('tooltip').filter({ hasText: /^Certificate valid until / }).waitFor();
  assert.equal(await web.getByTestId('cert-badge').count(), 0);
  assert.equal(await web.getByText('Running').count(), 1);
  // Internal addresses are plain text with a server icon.
  const db = rows.nth(2);
  assert.equal(await db.getByRole('link').count(), 0);
  await db.getByText('internal · 5432').waitFor();
  assert.equal(await db.getByTestId('icon-server').count(), 1);
  assert.equal(await db.getByText('40d').count(), 1);
  await rows.nth(3).getByText('Deploying').waitFor();
  // Hostile text stays text; an unknown status is shown capitalised, a missing age as a dash.
  const odd = rows.nth(4);
  await odd.getByText('<img src=x onerror=alert(1)>').waitFor();
  assert.equal(await page.locator('img[src=x]').count(), 0);
  await odd.getByText('Crashlooping').waitFor();
  assert.deepEqual(await odd.locator('td').last().textContent(), '—');

  // Servers with their disks: 85 % is a warning, 42 % is fine.
  const hosts = dashboard.getByTestId('host-row');
  assert.equal(await hosts.count(), 2);
  await hosts.nth(0).getByText('Debian GNU/Linux 12 (bookworm) · up 40d').waitFor();
  assert.equal(await hosts.nth(1).getByTestId('disk-text').textContent(), '85% of 160G');
  assert.equal(await colour(hosts.nth(1).getByTestId('disk-text')), warn);
  assert.equal(await hosts.nth(1).getByTestId('disk-bar').evaluate((el) => getComputedStyle(el).backgroundColor), warn);
  assert.equal(await colour(hosts.nth(0).getByTestId('disk-text')), ok);
  assert.equal(await hosts.nth(1).getByTestId('disk-bar').evaluate((el) => el.style.width), '85%');

  await page.mouse.move(0, 0, { steps: 5 });
  await page.setViewportSize({ width: 1280, height: 1150 });
  await k.shot('overview-dashboard-light');
  await page.evaluate(() => { localStorage.setItem('korvane.mode', 'dark'); document.documentElement.classList.add('dark'); });
  await page.waitForTimeout(400); // the colours' transition
  await k.shot('overview-dashboard-dark');

  // A refresh of Vercel alone fails at the model: the dashboard stays and says so.
  await dashboard.getByRole('button', { name: 'Refresh overview' }).click();
  const menu = page.getByRole('menu');
  const items = await menu.getByRole('menuitemradio').allTextContents();
  assert.deepEqual(items, ['All', 'Vercel', 'web-1', 'db-1']);
  assert.equal(await menu.getByRole('menuitemradio', { name: 'All' }).getAttribute('aria-checked'), 'true');
  await menu.getByRole('menuitemradio', { name: 'Vercel' }).click();
  await dashboard.getByText(/^The last refresh failed: /).waitFor();
  assert.equal(stub.requests.length, 3);
  const vercelOnly = String(stub.requests[2].body.messages.at(-1).content).split('\n');
  assert.equal(vercelOnly.length, 3);
  assert.match(vercelOnly[1], /^1\. If the Vercel CLI is authed/);
  assert.equal((await figures()).join('|').startsWith('3|2|'), true, 'the stored snapshot is still shown');
  await dashboard.getByRole('button', { name: 'Refresh overview' }).click();
  assert.equal(await page.getByRole('menuitemradio', { name: 'Vercel' }).getAttribute('aria-checked'), 'true');
  await page.keyboard.press('Escape');
  await page.getByRole('menu').waitFor({ state: 'detached' });
  await k.shot('overview-refresh-failed-dark');
});
