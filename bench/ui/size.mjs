// How much the interface costs to start: the JavaScript the first screen needs (the entry
// script and everything index.html preloads), gzip-compressed, against the 300 KB goal; then
// what loads later and what the executable carries in all.
//
//   node bench/ui/size.mjs [frontend/dist]
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { gzipSync } from 'node:zlib';

const dist = resolve(process.argv[2] || 'frontend/dist');
const GOAL = 300 * 1024;

let html;
try {
  html = readFileSync(join(dist, 'index.html'), 'utf8');
} catch {
  console.error(`no ${join(dist, 'index.html')}: build the interface first (npm run build in frontend/)`);
  process.exit(1);
}

const gz = (file) => gzipSync(readFileSync(file), { level: 9 }).length;
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
const refs = (re) => [...html.matchAll(re)].map((m) => m[1].replace(/^\.\//, ''));

const firstJs = [...new Set([
  ...refs(/<script[^>]+src="([^"]+\.js)"/g),
  ...refs(/<link[^>]+rel="modulepreload"[^>]+href="([^"]+)"/g),
])];
const firstCss = refs(/<link[^>]+rel="stylesheet"[^>]+href="([^"]+)"/g);

const all = [];
(function walk(dir) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p);
    else all.push(p);
  }
})(dist);

const firstJsBytes = firstJs.reduce((n, f) => n + gz(join(dist, f)), 0);
const firstCssBytes = firstCss.reduce((n, f) => n + gz(join(dist, f)), 0);
const lazyJs = all.filter((p) => p.endsWith('.js') && !firstJs.some((f) => p.endsWith(f)));
const lazyJsBytes = lazyJs.reduce((n, p) => n + gz(p), 0);
const rawTotal = all.reduce((n, p) => n + statSync(p).size, 0);

console.log(`first screen JavaScript: ${kb(firstJsBytes)} gzip in ${firstJs.length} file(s) (goal ${kb(GOAL)}: ${firstJsBytes <= GOAL ? 'met' : 'NOT met'})`);
console.log(`first screen CSS:        ${kb(firstCssBytes)} gzip`);
console.log(`loaded on use:           ${kb(lazyJsBytes)} gzip JavaScript in ${lazyJs.length} chunks`);
console.log(`embedded in all:         ${kb(rawTotal)} raw in ${all.length} files`);
const biggest = lazyJs.map((p) => [p.slice(dist.length + 1), gz(p)]).sort((a, b) => b[1] - a[1]).slice(0, 5);
for (const [name, n] of biggest) console.log(`  ${kb(n).padStart(10)}  ${name}`);
process.exitCode = firstJsBytes <= GOAL ? 0 : 1;
