// How the Assistant holds up under a long answer in a long conversation: the real
// `korvane --browser` (temporary HOME, its own keyring) opens a saved 200-turn conversation,
// then a scripted OpenRouter streams a 5,000-delta markdown answer into it. Reported: the time
// to open the conversation, the longest main-thread task while the answer streams (from a
// Chromium trace; goal: none over 50 ms), how many tasks ran over 50 ms, and the time from the
// last delta leaving the server to the frame that shows it. Each is measured at two paces.
//
//   node bench/ui/stream.mjs [build/korvane] [rounds=3]
//
// BENCH_PROFILE=1 adds where the page's time went; BENCH_TRACE=file.json keeps the last round's trace;
// BENCH_GAP_MS=4 (or 4,1) chooses the paces.
import { randomUUID } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { resolve } from 'node:path';

const [binArg, roundsArg] = process.argv.slice(2);
if (binArg) process.env.KORVANE_BIN = resolve(binArg);
const rounds = Number(roundsArg ?? 3);

const { startKorvane } = await import('../../e2e/support/korvane.mjs');
const { answerQuestion, openAssistant, savedTurns, send, sessionId, turnEnded, useOpenRouter } =
  await import('../../e2e/support/assistant.mjs');
const { scriptedOpenRouter } = await import('../../e2e/stand-ins/openrouter.mjs');

const TURNS = Number(process.env.BENCH_TURNS ?? 200);
const DELTAS = 5000;
const PIECE = 7; // the stand-in streams text in pieces of this many characters
const MARK = 'ENDMARK'; // exactly the last piece, so its paint is the last delta's
// Two paces, in ms between deltas: 4 ms is about 225 deltas (400 tokens) a second, a fast
// model's pace; 1 ms, about 770 a second, is beyond any model and shows the page under stress.
const PACES = (process.env.BENCH_GAP_MS ?? '4,1').split(',').map(Number);

/** A long, varied markdown answer of exactly DELTAS pieces, ending in MARK. */
function longAnswer() {
  const parts = [];
  for (let i = 1; parts.join('').length < DELTAS * PIECE - 1200; i++) {
    parts.push(
      `## Host ${i}\n\n`,
      `The service on **host-${i}** answered in ${i * 3} ms; \`nginx\` reloaded cleanly and the ~~old~~ new certificate is in place. See https://example.com/hosts/${i} for details.\n\n`,
      `- disk: ${40 + (i % 50)}% used\n- memory: ${i % 16} GiB free\n- load: 0.${i % 10}\n\n`,
      `| Mount | Used | Free |\n|---|---|---|\n| / | ${i % 90}% | ${100 - (i % 90)}% |\n| /var | ${i % 70}% | ${100 - (i % 70)}% |\n\n`,
      '```bash\n' + `df -h /var/log/host-${i}\njournalctl -u nginx --since -1h | tail -n 20\n` + '```\n\n',
    );
  }
  let body = parts.join('');
  const end = `\n\n${MARK}`;
  body += '\n\nThat is all';
  body = body.padEnd(DELTAS * PIECE - end.length, '.');
  const text = body + end;
  if (text.length !== DELTAS * PIECE || !text.endsWith(MARK)) throw new Error('the answer has the wrong length');
  return text;
}

const ANSWER = 'The disk is fine: **42%** used.\n\n| Mount | Used |\n|---|---|\n| / | 42% |\n\n```bash\nsudo apt-get clean\n```\n';

/**
 * The renderer's main thread, where the page's script, style, layout and paint run; a worker's
 * thread runs script too, but its tasks hold nothing up.
 */
function pageMainThreads(events) {
  return new Set(events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`));
}

/**
 * The page's main-thread tasks from a Chromium trace (the thread that runs its script), in ms:
 * wall time, and the thread's own CPU time. On a loaded machine a task waits for a core and
 * its wall time grows many-fold; the CPU time is what the page itself asked for.
 */
function mainThreadTasks(events) {
  const mains = pageMainThreads(events);
  return events
    .filter((e) => e.ph === 'X' && /^(ThreadControllerImpl::)?RunTask$/.test(e.name) && mains.has(`${e.pid}:${e.tid}`))
    .map((e) => ({ wall: (e.dur ?? 0) / 1000, cpu: (e.tdur ?? e.dur ?? 0) / 1000 }));
}

/** What the main thread's long tasks spent their time on, by kind of trace event, summed. */
function longTaskKinds(events) {
  const mains = pageMainThreads(events);
  const onMain = events.filter((e) => e.ph === 'X' && mains.has(`${e.pid}:${e.tid}`));
  const long = onMain.filter((e) => /^(ThreadControllerImpl::)?RunTask$/.test(e.name) && e.dur > 50000);
  const kinds = /^(Layout|UpdateLayoutTree|PrePaint|Paint|Layerize|FunctionCall|EvaluateScript|TimerFire|FireAnimationFrame|EventDispatch|RunMicrotasks|ResizeObserver|HitTest|MajorGC|MinorGC|V8\.GC_MARK_COMPACTOR|V8\.GC_SCAVENGER)$/;
  const sums = {};
  for (const e of onMain) {
    if (!kinds.test(e.name)) continue;
    if (!long.some((t) => t.pid === e.pid && t.tid === e.tid && e.ts >= t.ts && e.ts + (e.dur ?? 0) <= t.ts + t.dur)) continue;
    sums[e.name] = (sums[e.name] ?? 0) + (e.dur ?? 0) / 1000;
  }
  return Object.entries(sums).sort((a, b) => b[1] - a[1]).map(([k, v]) => `${k} ${v.toFixed(0)}`).join(', ');
}

/** The sampled functions' self time inside the main thread's tasks that used over 50 ms of CPU. */
function longTaskFunctions(events, profile) {
  const mains = pageMainThreads(events);
  const long = events.filter((e) => e.ph === 'X' && /^(ThreadControllerImpl::)?RunTask$/.test(e.name) && mains.has(`${e.pid}:${e.tid}`) && e.tdur > 50000);
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = {};
  let at = profile.startTime;
  profile.samples.forEach((id, i) => {
    at += profile.timeDeltas[i] ?? 0;
    const gap = profile.timeDeltas[i + 1] ?? 0;
    if (!long.some((t) => at >= t.ts && at <= t.ts + t.dur)) return;
    const f = byId.get(id).callFrame;
    const key = `${f.functionName || '(anon)'} ${f.url.split('/').pop()}:${f.lineNumber}:${f.columnNumber}`;
    self[key] = (self[key] ?? 0) + gap / 1000;
  });
  return Object.entries(self).sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => `${v.toFixed(0).padStart(6)} ms ${k}`).join('\n');
}

async function round(gapMs) {
  const hooks = [];
  const t = { after: (fn) => hooks.push(fn) };
  try {
    const text = longAnswer();
    let lastDeltaAt = 0;
    const model = await scriptedOpenRouter(t, (request, n) => {
      if (n === 0) {
        return {
          reasoning: 'The user wants to know about disk usage, so I will look at it first.',
          toolCalls: [{ id: 'call_df', name: 'shellAccess', args: JSON.stringify({ script: "echo 'disk-ok: 42% used'" }) }],
        };
      }
      if (n === 1) return { text: ANSWER };
      // The stand-in sleeps gapMs after each piece, then calls beforeFinish.
      return { text, gapMs, beforeFinish: () => { lastDeltaAt = Date.now() - gapMs; } };
    });
    const k = await startKorvane(t, { browserArgs: model.browserArgs });
    await useOpenRouter(k);
    const { page } = k;

    // One real turn (reasoning, an approved command, a markdown answer), saved 200 times over.
    await openAssistant(page);
    await send(page, 'How full is the disk on this machine?');
    await answerQuestion(page, 'Run');
    await turnEnded(page);
    const [turn] = await savedTurns(k, await sessionId(page));
    const turns = Array.from({ length: TURNS }, (_, i) => ({ ...turn, id: randomUUID(), prompt: `Question ${i + 1}: how full is the disk?` }));
    const id = randomUUID();
    await k.bridge.call('Sessions', 'Save', id, 'Benchmark', JSON.stringify(turns));

    const openStart = Date.now();
    await page.evaluate((s) => { location.hash = `#/assistant?session=${s}`; }, id);
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid=turn]').length === n, TURNS, { timeout: 60000 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r))));
    const openMs = Date.now() - openStart;

    // The frame after MARK enters the page: a rAF callback, then a message after that paint.
    await page.evaluate((mark) => {
      window.__benchPaint = 0;
      // Cheap on every mutation, so the watching does not weigh on what it measures: the
      // streaming answer is looked up once, and only its last block is read.
      let answer = null;
      const seen = () => {
        if (!answer?.isConnected) answer = document.querySelector('[data-streaming] [data-testid=answer]');
        // The answer's markdown holds sections of blocks; the last block is the last section's last.
        const section = answer?.firstElementChild?.lastElementChild;
        return !!section && (section.lastElementChild ?? section).textContent.includes(mark);
      };
      const obs = new MutationObserver(() => {
        if (!seen()) return;
        obs.disconnect();
        requestAnimationFrame(() => {
          const ch = new MessageChannel();
          ch.port1.onmessage = () => { window.__benchPaint = Date.now(); console.timeStamp('bench-painted'); };
          ch.port2.postMessage(0);
        });
      });
      obs.observe(document.body, { subtree: true, childList: true, characterData: true });
    }, MARK);

    // The prompt is typed before the trace starts: Playwright's own script doing it in the page
    // is the harness's work, not the page's. Enter, and the turn it starts, are measured.
    const composer = page.getByTestId('composer-input');
    await composer.fill('Write the long report on every host.');

    const cdp = await k.context.newCDPSession(page);
    // The trace stays in the browser until the end: streaming it out while the answer streams
    // would load the machine with the measuring itself.
    const complete = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
    // Tasks and thread names are all the figures need; the timeline's own events (a record for
    // every function call and style pass) cost the page time, so they come only with BENCH_PROFILE.
    const categories = `toplevel,__metadata${process.env.BENCH_PROFILE ? ',devtools.timeline,v8' : ''}${process.env.BENCH_CATEGORIES ? ',' + process.env.BENCH_CATEGORIES : ''}`;
    await cdp.send('Tracing.start', { categories, transferMode: 'ReturnAsStream' });

    // BENCH_PROFILE=1: where the page's time went (self time by function), and the long tasks
    // placed relative to the last delta's paint.
    if (process.env.BENCH_PROFILE) { await cdp.send('Profiler.enable'); await cdp.send('Profiler.setSamplingInterval', { interval: 1000 }); await cdp.send('Profiler.start'); await page.evaluate(() => new Promise((r) => setTimeout(r, 1000))); }
    const streamStart = Date.now();
    await composer.press('Enter');
    if (process.env.BENCH_HEAP) {
      for (let i = 0; i < 6; i++) {
        await new Promise((r) => setTimeout(r, 1000));
        await cdp.send('HeapProfiler.collectGarbage');
        const u = await cdp.send('Runtime.getHeapUsage');
        console.log('live heap', (u.usedSize / 1e6).toFixed(1), 'MB');
        if (i === 4) {
          const chunks = [];
          cdp.on('HeapProfiler.addHeapSnapshotChunk', (e) => chunks.push(e.chunk));
          await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
          writeFileSync('/tmp/snap.heapsnapshot', chunks.join(''));
        }
      }
    }
    await page.waitForFunction(() => window.__benchPaint > 0, null, { timeout: 180000, polling: 100 });
    const paintAt = await page.evaluate(() => window.__benchPaint);
    // Not through Playwright's role queries: over 200 turns they would cost the page more than the page itself.
    await page.waitForFunction(() => !document.querySelector('[data-streaming]'), null, { timeout: 60000, polling: 100 });
    // The save of a conversation this long goes out from a worker; it must have arrived whole.
    const saved = await savedTurns(k, id);
    if (saved.length !== TURNS + 1 || !saved[TURNS].result?.text.endsWith(MARK)) throw new Error('the conversation was not saved whole');
    const streamMs = lastDeltaAt - streamStart;

    let profile = null;
    if (process.env.BENCH_PROFILE) {
      ({ profile } = await cdp.send('Profiler.stop'));
      const self = {}; const byId = new Map(profile.nodes.map((n) => [n.id, n]));
      const dt = profile.timeDeltas; const counts = {};
      profile.samples.forEach((id, i) => { counts[id] = (counts[id] ?? 0) + (dt[i] ?? 0); });
      for (const [id, us] of Object.entries(counts)) { const n = byId.get(Number(id)); const f = n.callFrame; const key = `${f.functionName || '(anon)'} ${f.url.split('/').pop()}:${f.lineNumber}:${f.columnNumber}`; self[key] = (self[key] ?? 0) + us / 1000; }
      console.log(Object.entries(self).sort((a, b) => b[1] - a[1]).slice(0, 30).map(([k, v]) => `${v.toFixed(0).padStart(6)} ms ${k}`).join('\n'));
    }
    await cdp.send('Tracing.end');
    const { stream } = await complete;
    const chunks = [];
    for (let eof = false; !eof;) {
      const piece = await cdp.send('IO.read', { handle: stream, size: 1 << 20 });
      chunks.push(piece.base64Encoded ? Buffer.from(piece.data, 'base64').toString() : piece.data);
      eof = piece.eof;
    }
    await cdp.send('IO.close', { handle: stream });
    const trace = JSON.parse(chunks.join(''));
    const events = Array.isArray(trace) ? trace : trace.traceEvents;
    if (process.env.BENCH_PROFILE) {
      const mark = events.find((e) => e.name === 'TimeStamp' && e.args?.data?.message === 'bench-painted');
      console.log('long tasks, ms relative to the paint of the last delta:', events.filter((e) => e.ph === 'X' && /RunTask$/.test(e.name) && e.dur > 50000).map((e) => `${((e.ts - (mark?.ts ?? 0)) / 1000).toFixed(0)}:${(e.dur / 1000).toFixed(0)}`).join(' '));
      console.log('inside the main thread\'s tasks over 50 ms (nested kinds overlap), ms:', longTaskKinds(events));
      console.log('self time by function inside tasks over 50 ms of CPU:\n' + longTaskFunctions(events, profile));
    }
    // BENCH_TRACE=file.json: the round's trace, for Chromium's performance panel or Perfetto.
    // With BENCH_PROFILE the sampled profile goes beside it (file.json.cpuprofile), for the same panel.
    if (process.env.BENCH_TRACE) writeFileSync(process.env.BENCH_TRACE, JSON.stringify({ traceEvents: events }));
    if (process.env.BENCH_TRACE && profile) writeFileSync(`${process.env.BENCH_TRACE}.cpuprofile`, JSON.stringify(profile));
    const tasks = mainThreadTasks(events);
    if (tasks.length === 0) throw new Error('the trace holds no renderer tasks');
    return {
      openMs,
      streamMs,
      longestTask: Math.max(...tasks.map((d) => d.wall)),
      over50: tasks.filter((d) => d.wall > 50).length,
      longestCpu: Math.max(...tasks.map((d) => d.cpu)),
      over50Cpu: tasks.filter((d) => d.cpu > 50).length,
      tasks: tasks.length,
      lastDeltaToPaint: paintAt - lastDeltaAt,
    };
  } finally {
    for (const fn of hooks.reverse()) await fn();
  }
}

for (const gap of PACES) {
  const results = [];
  for (let i = 0; i < rounds; i++) {
    const r = await round(gap);
    results.push(r);
    console.log(`${gap} ms apart, round ${i + 1}: open ${r.openMs} ms, stream ${r.streamMs} ms, longest task ${r.longestTask.toFixed(1)} ms ` +
      `(CPU ${r.longestCpu.toFixed(1)} ms), ${r.over50} of ${r.tasks} tasks over 50 ms (CPU: ${r.over50Cpu}), ` +
      `last delta to paint ${r.lastDeltaToPaint} ms`);
  }
  const median = (k) => { const v = results.map((r) => r[k]).sort((a, b) => a - b); return v[Math.floor(v.length / 2)]; };
  console.log(`median of ${rounds}, deltas ${gap} ms apart: open ${TURNS} turns ${median('openMs')} ms; ${DELTAS} deltas: longest task ${median('longestTask').toFixed(1)} ms ` +
    `(goal ≤ 50 ms; CPU ${median('longestCpu').toFixed(1)} ms), tasks over 50 ms ${median('over50')} (CPU: ${median('over50Cpu')}), ` +
    `last delta to paint ${median('lastDeltaToPaint')} ms; load average ${loadavg()[0].toFixed(1)}`);
}
