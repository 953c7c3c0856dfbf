// The e2e fixture: the real `korvane --browser` on a temporary HOME (with a
// private D-Bus session and gnome-keyring, so no test reaches the user's own
// keyring), and Debian's Chromium, headless and offline, signed in through the
// address Korvane hands to the browser.
//
//   import { test } from 'node:test';
//   import { startKorvane } from './support/korvane.mjs';
//
//   test('something', async (t) => {
//     const k = await startKorvane(t);          // stopped when the test ends
//     await k.page.getByText('Overview').click();
//     const cfg = await k.bridge.call('Settings', 'Get');
//   });
//
// k.page       a Playwright page showing Korvane's interface
// k.bridge     call(service, method, ...args) → value (throws the error text),
//              attempt(...) → {ok, value} | {ok: false, error},
//              events(name), waitForEvent(name) — all from inside the page
// k.home       the temporary HOME; k.stderr() what korvane printed there
// k.pid        korvane's process id (its working folder is /proc/<pid>/cwd)
// k.shot(name) a screenshot kept under e2e/artifacts/
//
// Options: env (added to korvane's environment), args (after --browser),
// browserArgs (added to Chromium's), dir (a folder of an earlier start whose
// HOME, keyring and data to use again; it is left for its owner to remove).
import { chromium } from 'playwright-core';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtemp, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
export const artifacts = join(root, 'e2e', 'artifacts');

export const korvaneBin = process.env.KORVANE_BIN || join(root, 'build', 'korvane');
export const chromiumPath = process.env.KORVANE_CHROMIUM || '/usr/bin/chromium';

// Flags that keep Chromium headless, quiet and off the network.
export const chromiumArgs = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

/** Polls fn every 50 ms until it gives something truthy, which it returns. */
export async function eventually(what, fn, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// A session bus of our own (nothing can be activated on it) with an unlocked
// gnome-keyring on it.
async function startKeyring(dir, env) {
  await mkdir(join(dir, 'keyring'), { recursive: true, mode: 0o700 });
  const conf = join(dir, 'bus.conf');
  await writeFile(conf, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=${join(dir, 'bus')}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
`);
  const bus = spawn('dbus-daemon', [`--config-file=${conf}`, '--nofork', '--print-address=1'],
    { env, stdio: ['ignore', 'pipe', 'ignore'] });
  let address = '';
  bus.stdout.on('data', (d) => { address += d; });
  await eventually('the private D-Bus session', () => address.includes('\n'));
  address = address.trim();
  const kenv = { ...env, DBUS_SESSION_BUS_ADDRESS: address };
  const keyring = spawn('gnome-keyring-daemon',
    ['--foreground', '--unlock', '--components=secrets', `--control-directory=${join(dir, 'keyring')}`],
    { env: kenv, stdio: ['pipe', 'ignore', 'ignore'] });
  keyring.stdin.end('korvane-e2e');
  await eventually('gnome-keyring on the private bus', () => {
    const r = spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'],
    { env: kenv, encoding: 'utf8' });
    return r.stdout.includes('boolean true');
  });
  const gone = (p) => (p.exitCode !== null || p.signalCode !== null ? Promise.resolve() : new Promise((r) => p.once('exit', r)));
  // Waited for: the keyring daemon removes its control folder as it goes, and a start on the
  // same folder must not race with that.
  return { address, stop: async () => { keyring.kill(); bus.kill(); await Promise.all([gone(keyring), gone(bus)]); } };
}

// The in-page side of the bridge, as the interface speaks it.
function installBridge() {
  if (window.__e2eBridge) return;
  const pending = new Map();
  const events = [];
  let page = '';
  let next = 1;
  const ready = new Promise((resolveReady) => {
    const es = new EventSource('/bridge/events');
    es.onmessage = (e) => {
      const m = JSON.parse(e.data);
      if (m.type === 'hello') { page = m.page; resolveReady(); return; }
      if (m.type === 'event') { events.push({ name: m.name, args: m.args }); return; }
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.type === 'result') p.resolve({ ok: true, value: m.result });
      else p.resolve({ ok: false, error: m.error });
    };
  });
  window.__e2eBridge = {
    events,
    async attempt(service, method, args) {
      await ready;
      const id = next++;
      const done = new Promise((res) => pending.set(id, { resolve: res }));
      const r = await fetch('/bridge/call', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ id, page, service, method, args }),
      });
      if (r.status !== 202) { pending.delete(id); return { ok: false, error: `HTTP ${r.status}: ${await r.text()}` }; }
      return done;
    },
  };
}

export async function startKorvane(t, { env: extraEnv = {}, args = [], browserArgs = [], dir: reuse } = {}) {
  if (!existsSync(korvaneBin)) throw new Error(`${korvaneBin} is missing: run make build first`);
  const dir = reuse ?? await mkdtemp(join(tmpdir(), 'korvane-e2e-'));
  const home = join(dir, 'home');
  const runtime = join(dir, 'run');
  await mkdir(home, { recursive: true });
  await mkdir(runtime, { recursive: true, mode: 0o700 });
  const browserLog = join(dir, 'browser.log');
  await rm(browserLog, { force: true });
  const env = {
    PATH: process.env.PATH,
    LANG: 'C.UTF-8',
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_RUNTIME_DIR: runtime,
    BROWSER: join(here, 'record-browser'),
    KORVANE_E2E_BROWSER_LOG: browserLog,
    ...extraEnv,
  };
  const keyring = await startKeyring(dir, env);
  env.DBUS_SESSION_BUS_ADDRESS = keyring.address;

  const proc = spawn(korvaneBin, ['--browser', ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  proc.stdout.on('data', (d) => { stdout += d; });
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((res) => proc.on('exit', (code, signal) => res({ code, signal })));

  let context;
  const stop = async () => {
    if (context) await context.close().catch(() => {});
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    const how = await Promise.race([exited, sleep(10000).then(() => null)]);
    if (!how) proc.kill('SIGKILL');
    await keyring.stop();
    if (!reuse) await rm(dir, { recursive: true, force: true });
    return how;
  };
  t?.after?.(stop);

  try {
    const url = await eventually('the address korvane prints', () =>
      (stdout.match(/http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+/) || [])[0]);
    const opened = await eventually('the browser to be started', async () =>
      existsSync(browserLog) && (await readFile(browserLog, 'utf8')).trim());

    context = await chromium.launchPersistentContext(join(dir, 'chromium'), {
      executablePath: chromiumPath,
      headless: true,
      args: [...chromiumArgs, ...browserArgs],
      viewport: { width: 1280, height: 800 },
      // Chromium keeps its crash database under the home's config folder: not the real one.
      env: { ...process.env, HOME: dir, XDG_CONFIG_HOME: join(dir, 'config'), XDG_CACHE_HOME: join(dir, 'cache') },
    });
    const page = context.pages()[0] || await context.newPage();
    // The address the browser was given: the sign-in page, then "/".
    await page.goto(opened.startsWith('/') ? `file://${opened}` : opened);
    await page.waitForURL(`${url.slice(0, url.indexOf('/?'))}/**`);
    await page.waitForFunction(() => location.pathname === '/' && !location.search);
    await page.evaluate(installBridge);

    const bridge = {
      attempt: (service, method, ...a) =>
        page.evaluate(([s, m, x]) => window.__e2eBridge.attempt(s, m, x), [service, method, a]),
      async call(service, method, ...a) {
        const r = await bridge.attempt(service, method, ...a);
        if (!r.ok) throw new Error(r.error);
        return r.value;
      },
      events: (name) => page.evaluate((n) => window.__e2eBridge.events.filter((e) => e.name === n), name),
      waitForEvent: (name) => page.waitForFunction(
        (n) => window.__e2eBridge.events.some((e) => e.name === n), name, { timeout: 10000 }),
    };
    const shot = async (name) => {
      await mkdir(artifacts, { recursive: true });
      const file = join(artifacts, `${name}.png`);
      await page.screenshot({ path: file });
      return file;
    };
    return {
      page, context, bridge, url, opened, home, dir, shot, stop, pid: proc.pid,
      stdout: () => stdout, stderr: () => stderr,
    };
  } catch (e) {
    await stop();
    throw new Error(`${e.message}\nkorvane printed:\n${stdout}${stderr}`);
  }
}
