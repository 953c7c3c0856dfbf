// The update indicator against the real App.Version: the running version when the update
// server has nothing newer, the update button when it offers a newer version.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startKorvane } from './support/korvane.mjs';

/** A local HTTPS update server with a throw-away certificate for 127.0.0.1. */
async function updateServer(t, manifest) {
  const dir = await mkdtemp(join(tmpdir(), 'korvane-update-'));
  t.after(() => rm(dir, { recursive: true, force: true }));
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem'),
  ], { stdio: 'ignore' });
  const requests = [];
  const server = createServer({ key: await readFile(join(dir, 'key.pem')), cert: await readFile(join(dir, 'cert.pem')) }, (req, res) => {
    requests.push(req.url);
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(manifest()));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return {
    requests,
    env: { KORVANE_UPDATE_URL: `https://127.0.0.1:${server.address().port}`, SSL_CERT_FILE: join(dir, 'cert.pem') },
  };
}

test('the running version, with a working refresh, when nothing newer is offered', async (t) => {
  let latest = '0.9.7';
  const srv = await updateServer(t, () => ({ version: latest }));
  const { page } = await startKorvane(t, { env: srv.env });
  const line = page.getByTestId('version-line');
  await line.waitFor();
  assert.equal(await line.textContent(), 'Version 0.9.7');
  assert.equal(await page.getByTestId('update-button').count(), 0);

  // A refresh asks the server again; a newer version now turns the line into the button.
  latest = '1.2.0';
  await line.getByRole('button', { name: 'Check for updates' }).click();
  await page.getByTestId('update-button').getByText('Update to v1.2.0').waitFor();
  assert.ok(srv.requests.filter((u) => u.endsWith('/manifest')).length >= 2);
});

test('the update button, and what a failed update offers', async (t) => {
  const srv = await updateServer(t, () => ({ version: '1.0.0' }));
  const k = await startKorvane(t, { env: srv.env });
  const { page } = k;
  const button = page.getByTestId('update-button');
  await button.waitFor();
  assert.equal((await button.textContent()).trim(), 'Update to v1.0.0');
  await k.shot('update-available');

  // This build cannot update itself: the failure is reported and the button offers the download page.
  await button.click();
  await button.getByText('Update failed · download manually').waitFor();
  await page.getByText('Update failed', { exact: true }).waitFor();
  // The notice slides in: the picture waits until it is in place.
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => {})),
    ),
  );
  await k.shot('update-failed');
  // The browser is offline; the vendor's page is answered here, so only the address matters.
  const visited = [];
  await k.context.route(/^https:\/\//, (route) => {
    visited.push(route.request().url());
    return route.fulfill({ contentType: 'text/html', body: '<title>Download Korvane</title>' });
  });
  const opened = k.context.waitForEvent('page');
  await button.click();
  const tab = await opened;
  await tab.waitForLoadState();
  assert.deepEqual(visited, ['https://korvane.app/download']);
  // The page that opened it keeps no handle on it.
  assert.equal(await tab.evaluate(() => window.opener), null);
});
