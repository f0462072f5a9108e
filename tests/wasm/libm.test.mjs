// The C library as the engine uses it, natively (glibc) and in the
// WebAssembly build (Emscripten's libc): tests/wasm/libm_probe.cpp, built
// for both, evaluates atan2, sqrt, log, sin and pow over a million
// arguments each of the kinds the shaping stages pass, and the two values
// the engine keeps of them: the polar grid's angle and the spiral's shaped
// height, narrowed to float.
//
// What the maps are made of must be equal bit for bit: sqrt (correctly
// rounded by IEEE), the angle and the shaped height. The double results of
// atan2, log, sin and pow are not always the same bits (the two libraries
// use other algorithms for atan2 and sin, and glibc's log and pow take other
// paths on processors with FMA); each must stay within one unit in the last
// place of glibc's, which is what makes the narrowed values agree.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { required } from './helpers.mjs';

const native = required('TERRAGRAM_LIBM_PROBE');
const wasm = required('TERRAGRAM_WASM_LIBM_PROBE');

const exact = new Set(['sqrt', 'theta', 'spiral']);

function results(command, args) {
  const dir = mkdtempSync(join(tmpdir(), 'terragram-libm-'));
  try {
    const file = join(dir, 'results.bin');
    execFileSync(command, [...args, file], { stdio: ['ignore', 'ignore', 'inherit'] });
    const bytes = readFileSync(file);
    return new BigInt64Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 8);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const list = execFileSync(native, ['--list'], { encoding: 'utf8' })
  .trim().split('\n').map((line) => line.split(' '))
  .map(([name, count]) => ({ name, count: Number(count) }));
assert.deepEqual(execFileSync(process.execPath, [wasm, '--list'], { encoding: 'utf8' }).trim().split('\n'),
                 list.map((f) => `${f.name} ${f.count}`), 'both probes make the same table');

const glibc = results(native, []);
const emscripten = results(process.execPath, [wasm]);

// The argument of result i of a function, for a message.
function argumentsOf(name, index) {
  const block = Math.floor(index / 4096);
  const line = execFileSync(native, [name, String(block)], { encoding: 'utf8' }).split('\n')[index % 4096];
  return line.split(' ').slice(0, -1).join(' ');
}

let offset = 0;
for (const { name, count } of list) {
  const start = offset;
  offset += count;
  test(`libm: ${name} over ${count} arguments ${exact.has(name) ? 'bit for bit' : 'within one ulp'}`, () => {
    let differ = 0;
    for (let i = start; i < start + count; i += 1) {
      const a = glibc[i];
      const b = emscripten[i];
      if (a === b) continue;
      differ += 1;
      // Same sign: adjacent doubles' bit patterns differ by one.
      const apart = a > b ? a - b : b - a;
      const where = () => `argument bits ${argumentsOf(name, i - start)}: glibc ` +
        `${BigInt.asUintN(64, a).toString(16)}, WebAssembly ${BigInt.asUintN(64, b).toString(16)}`;
      if (exact.has(name)) assert.fail(`${name} differs at ${where()}`);
      if (apart > 1n || (a < 0n) !== (b < 0n)) assert.fail(`${name} is more than one ulp off at ${where()}`);
    }
    if (differ > 0) {
      console.log(`${name}: ${differ} of ${count} results (${(100 * differ / count).toFixed(3)} %) ` +
                  'differ from glibc\'s in the last bit');
    }
  });
}
