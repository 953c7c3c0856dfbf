// A folder of stand-in programs for the front of korvane's PATH: small shell scripts that
// answer the way the real command-line programs do, for the parts a test needs.
//
//   const bin = await standInBin(t, { 'cursor-agent': 'echo 1.2.3' });
//   startKorvane(t, { env: { PATH: `${bin}:${process.env.PATH}` } });
import { chmod, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export async function standInBin(t, programs) {
  const dir = await mkdtemp(join(tmpdir(), 'korvane-bin-'));
  t.after(() => rm(dir, { recursive: true, force: true }));
  for (const [name, body] of Object.entries(programs)) await writeProgram(dir, name, body);
  return dir;
}

export async function writeProgram(dir, name, body) {
  const file = join(dir, name);
  await writeFile(file, `#!/bin/sh\n${body}\n`);
  await chmod(file, 0o755);
  return file;
}
