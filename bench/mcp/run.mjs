// Side-by-side benchmark: korvane mcp against the SDK reference server.
// usage: node bench/mcp/run.mjs KORVANE_BIN [rounds]
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const bin = process.argv[2];
const rounds = Number(process.argv[3] ?? 5);
const REQUESTS = 10000;

function start(cmd, args, env) {
  const t0 = process.hrtime.bigint();
  const child = spawn(cmd, args, { env, stdio: ["pipe", "pipe", "ignore"] });
  let buf = "";
  let lines = 0;
  let waiters = [];
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf("\n")) >= 0) {
      buf = buf.slice(i + 1);
      lines++;
    }
    waiters = waiters.filter((w) => (lines >= w.n ? (w.resolve(), false) : true));
  });
  const until = (n) => new Promise((resolve) => (lines >= n ? resolve() : waiters.push({ n, resolve })));
  return { child, t0, until };
}

function peakKiB(pid) {
  const m = readFileSync(`/proc/${pid}/status`, "utf8").match(/VmHWM:\s+(\d+) kB/);
  return m ? Number(m[1]) : NaN;
}

async function once(cmd, args, env) {
  const s = start(cmd, args, env);
  s.child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id: 0, method: "initialize", params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "bench", version: "1" } } }) + "\n");
  await s.until(1);
  const startupMs = Number(process.hrtime.bigint() - s.t0) / 1e6;
  s.child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");
  let batch = "";
  for (let i = 1; i <= REQUESTS; i++) {
    batch += JSON.stringify({ jsonrpc: "2.0", id: i, method: i % 2 ? "ping" : "tools/list" }) + "\n";
  }
  const t1 = process.hrtime.bigint();
  s.child.stdin.write(batch);
  await s.until(1 + REQUESTS);
  const requestsMs = Number(process.hrtime.bigint() - t1) / 1e6;
  const peak = peakKiB(s.child.pid);
  s.child.stdin.end();
  await new Promise((r) => s.child.on("exit", r));
  return { startupMs, requestsMs, peak };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function measure(label, cmd, args, shell) {
  const env = { ...process.env };
  if (shell) env.SHELL = shell;
  else delete env.SHELL;
  const runs = [];
  for (let i = 0; i < rounds; i++) runs.push(await once(cmd, args, env));
  const r = {
    label,
    startupMs: median(runs.map((x) => x.startupMs)),
    requestsMs: median(runs.map((x) => x.requestsMs)),
    peakKiB: median(runs.map((x) => x.peak)),
  };
  console.log(`${label.padEnd(34)} start ${r.startupMs.toFixed(1).padStart(8)} ms   ${REQUESTS} requests ${r.requestsMs.toFixed(1).padStart(8)} ms   peak ${String(r.peakKiB).padStart(7)} KiB`);
  return r;
}

const k = await measure("korvane mcp (SHELL unset)", bin, ["mcp"], null);
const kb = await measure("korvane mcp (SHELL=/bin/bash)", bin, ["mcp"], "/bin/bash");
const n = await measure("SDK server (SHELL unset)", process.execPath, [join(here, "sdk_server.mjs")], null);
const nb = await measure("SDK server (SHELL=/bin/bash)", process.execPath, [join(here, "sdk_server.mjs")], "/bin/bash");
console.log(`\nserver alone: start-up ${(n.startupMs / k.startupMs).toFixed(1)}x faster, throughput ${(n.requestsMs / k.requestsMs).toFixed(1)}x, memory ${(k.peakKiB / n.peakKiB * 100).toFixed(0)}% of the SDK server's`);
console.log(`with the login-shell probe (SHELL=/bin/bash): start-up ${(nb.startupMs / kb.startupMs).toFixed(1)}x faster`);
