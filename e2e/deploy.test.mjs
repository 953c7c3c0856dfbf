// The New deployment dialog against the real services: a repository cloned with the real git
// into the workspaces folder, korvane's working folder moved there, and the Assistant opening a
// hidden first turn that a scripted model answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readlinkSync } from 'node:fs';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startKorvane } from './support/korvane.mjs';
import { turnEnded, useOpenRouter } from './support/assistant.mjs';
import { standInBin } from './support/stand-in-bin.mjs';
import { messagesOf, scriptedOpenRouter } from './stand-ins/openrouter.mjs';

function git(cwd, ...args) {
  const r = spawnSync('git', ['-c', 'user.name=e2e', '-c', 'user.email=e2e@example.com', '-c', 'init.defaultBranch=main', ...args],
    { cwd, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`git ${args.join(' ')}: ${r.stderr}`);
}

/** A bare repository `<name>.git` holding one commit, in a folder removed when the test ends. */
async function bareRepository(t, name) {
  const dir = await mkdtemp(join(tmpdir(), 'korvane-repo-'));
  t.after(() => rm(dir, { recursive: true, force: true }));
  const work = join(dir, 'work');
  git(dir, 'init', '-q', work);
  await writeFile(join(work, 'package.json'), '{ "name": "shop", "scripts": { "start": "node server.js" } }\n');
  git(work, 'add', '.');
  git(work, 'commit', '-qm', 'first');
  git(dir, 'clone', '-q', '--bare', work, join(dir, `${name}.git`));
  return join(dir, `${name}.git`);
}

const sidebarDeploy = (page) => page.locator('[data-sidebar="menu-button"]').filter({ hasText: /^Deploy$/ });

const SERVICES = {
  intro: 'One Node service.',
  services: [{ name: 'shop', path: '.', kind: 'API', provider: 'web-1', stack: 'Node.js', why: 'A long-lived process on your own server.' }],
};

test('a repository by file:// address is cloned, becomes the working folder, and the Assistant runs the hidden deployment turn', async (t) => {
  const bare = await bareRepository(t, 'shop');
  const model = await scriptedOpenRouter(t, (_request, n) =>
    n === 0
      ? { toolCalls: [{ id: 'p1', name: 'proposeProviders', args: JSON.stringify({ args: SERVICES }) }] }
      : { text: 'I found one Node service; web-1 suits it.' });
  const k = await startKorvane(t, { browserArgs: model.browserArgs });
  const { page, bridge, home } = k;
  await useOpenRouter(k);
  await bridge.call('Settings', 'AllowServer', { id: 's-1', name: 'web-1', ipAddress: '203.0.113.10', port: '22', user: 'deploy', keyPath: '/k/web' });

  await sidebarDeploy(page).click();
  const dialog = page.getByTestId('deploy-dialog');
  await dialog.getByText('New deployment').waitFor();
  await dialog.getByRole('radio', { name: 'GitHub repo' }).click();
  const workspaces = join(home, 'Korvane', 'workspaces');
  await dialog.getByTestId('clone-note').getByText(`Cloned into ${workspaces}/ first`).waitFor();
  const start = dialog.getByRole('button', { name: 'Start deployment' });
  assert.ok(await start.isDisabled(), 'nothing to deploy yet');
  await dialog.getByLabel('Repository URL').fill(`file://${bare}`);

  await dialog.getByLabel('Deploy to').click();
  const options = page.getByRole('option');
  // The servers come first, then whichever connectors this machine has installed.
  assert.deepEqual((await options.allTextContents()).slice(0, 2), ['Let Korvane decide after scanning', 'web-1 · server']);
  await options.filter({ hasText: 'web-1 · server' }).click();
  // The list fades out after the choice: the picture is of the dialog, not of the fade.
  await page.getByRole('listbox').waitFor({ state: 'detached' });
  await k.shot('deploy-dialog-light');
  await page.evaluate(() => document.documentElement.classList.add('dark'));
  await page.waitForTimeout(400); // the colours' transition
  await k.shot('deploy-dialog-dark');
  await page.evaluate(() => document.documentElement.classList.remove('dark'));
  await start.click();

  // The Assistant: a new chat named after the repository, its first content the agent's.
  await page.getByTestId('providers-card').waitFor({ timeout: 20000 });
  await page.getByText('I found one Node service; web-1 suits it.').waitFor();
  await turnEnded(page);
  await dialog.waitFor({ state: 'detached' });
  await page.getByRole('link', { name: 'shop', exact: true }).waitFor();
  assert.equal(await page.getByTestId('user-message').count(), 0, 'the deployment prompt is not shown');
  assert.equal(await page.getByText('Deploy the project in the current working directory').count(), 0);
  const first = page.getByTestId('turn').first();
  assert.equal(await first.getByTestId('providers-card').count(), 1);

  // Cloned into the workspaces folder, and korvane now works there.
  const folder = join(workspaces, 'shop');
  assert.ok(existsSync(join(folder, 'package.json')), 'the repository was cloned');
  assert.equal(readlinkSync(`/proc/${k.pid}/cwd`), folder);

  // The model was handed the deployment prompt with the folder and the chosen target.
  const [prompt] = messagesOf(model.requests[0], 'user');
  const lines = prompt.split('\n');
  assert.equal(lines[0], `Deploy the project in the current working directory (${folder}). It is already checked out and every command you run starts there — do not clone it and do not cd elsewhere.`);
  assert.ok(lines[3].includes("The user's preferred target is: web-1 (deploy@203.0.113.10) — put every service there that can actually run there, and name the ones that can't and where they should go instead."));
  assert.equal(lines.length, 7);
  await k.shot('deploy-assistant');
});

test('the dialog keeps its entries, lists installed connectors, and a failed preparation says why and keeps everything', async (t) => {
  const bare = await bareRepository(t, 'shop');
  const marker = join(tmpdir(), `korvane-upload-pack-${process.pid}`);
  t.after(() => rm(marker, { force: true }));
  const bin = await standInBin(t, { vercel: 'echo "Error: No existing credentials found."; exit 1' });
  const k = await startKorvane(t, { env: { PATH: `${bin}:${process.env.PATH}` } });
  const { page } = k;
  const dialog = page.getByTestId('deploy-dialog');

  // The sidebar's dialog keeps what was typed after closing and visiting another page.
  await sidebarDeploy(page).click();
  const folder = dialog.getByLabel('Project folder');
  await folder.fill('/srv/projects/a-folder-that-is-not-there');
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.getByRole('link', { name: /Settings/ }).click();
  await page.getByTestId('settings-view').waitFor();
  await sidebarDeploy(page).click();
  assert.equal(await folder.inputValue(), '/srv/projects/a-folder-that-is-not-there');

  // Installed connectors are offered next to the servers.
  await dialog.getByLabel('Deploy to').click();
  await page.getByRole('option', { name: /^Vercel/ }).waitFor();
  await page.keyboard.press('Escape');

  // Failures, each shown whole in the dialog and written to the error log; the dialog stays
  // open with the entry as typed, and a change to the entry clears the message.
  const failures = [
    { source: 'Local folder', field: 'Project folder', value: '/srv/projects/a-folder-that-is-not-there',
      reason: 'chdir /srv/projects/a-folder-that-is-not-there: No such file or directory' },
    { source: 'GitHub repo', field: 'Repository URL', value: `file://${bare}-missing`,
      reason: `fatal: '${bare}-missing' does not appear to be a git repository` },
    // A repository text that looks like an option stays a repository name.
    { source: 'GitHub repo', field: 'Repository URL', value: `--upload-pack=touch ${marker}`,
      reason: `fatal: repository '--upload-pack=touch ${marker}' does not exist` },
  ];
  const failure = dialog.getByTestId('deploy-failure');
  for (const [i, f] of failures.entries()) {
    await dialog.getByRole('radio', { name: f.source }).click();
    await dialog.getByLabel(f.field).fill(f.value);
    await failure.waitFor({ state: 'detached' });
    await dialog.getByRole('button', { name: 'Start deployment' }).click();
    await failure.getByText('Could not prepare the project').waitFor();
    assert.ok((await failure.textContent()).includes(f.reason), `${f.value}: ${await failure.textContent()}`);
    assert.equal(await dialog.getByLabel(f.field).inputValue(), f.value);
    assert.ok(await dialog.getByRole('button', { name: 'Start deployment' }).isEnabled());
    await k.shot(`deploy-failed-${i}`);
  }
  await page.evaluate(() => document.documentElement.classList.add('dark'));
  await page.waitForTimeout(400);
  await k.shot('deploy-failed-dark');
  const log = await readFile(join(k.home, '.config', 'Korvane', 'error.log'), 'utf8').catch(() => '');
  assert.ok(log.includes('Could not prepare the project'), 'the failure is in the error log');
  assert.ok(!existsSync(marker), 'no option reached git');
  assert.equal(readlinkSync(`/proc/${k.pid}/cwd`) === '/srv/projects/a-folder-that-is-not-there', false);
  assert.ok(page.url().includes('#/settings'), 'still on the page the dialog opened over');
});
