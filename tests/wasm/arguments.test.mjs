// Bad calls: each is refused at once with a TypeError or RangeError that
// names the argument, and where the C interface has the same rule, with
// the C interface's own message (terragram_last_error), its argument names
// turned into the package's: the package's engine is asked for it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

import { loadPackage, required } from './helpers.mjs';

const tg = await loadPackage();
after(() => tg.close());
const { loadEngine } = await import(
  pathToFileURL(join(required('TERRAGRAM_PACKAGE'), 'engine-loader.js')).href);
const engine = await loadEngine();

// The C interface's message for a region call or a PNG call.
function cRegion(xmin, ymin, width, size, row, col, rows, cols, spiral = 0) {
  const out = engine.buffer(64);
  engine.m._tg_render(0, xmin, ymin, width, size, row, col, rows, cols, spiral, out, 64);
  return engine.lastError();
}

function cPng(xmin, ymin, width, size, palette) {
  const length = engine.m._malloc(8);
  engine.m._tg_render_png(xmin, ymin, width, size, 0, palette, 0, 0, length);
  engine.m._free(length);
  return engine.lastError();
}

// The C interface's argument names as the package's.
const renamed = [
  ['region.rows, region.cols:', 'rows, cols:'],
  ['region.row, region.rows:', 'rows:'],
  ['region.col, region.cols:', 'cols:'],
  ['region.rows:', 'rows:'],
  ['region.cols:', 'cols:'],
  ['window.', ''],
];

function asPackage(message) {
  for (const [from, to] of renamed) {
    if (message.startsWith(from)) return to + message.slice(from.length);
  }
  return message;
}

const bad = [
  // The window.
  { call: () => tg.indices('0', 0, 1, 8), type: TypeError, name: 'xmin' },
  { call: () => tg.indices(NaN, 0, 1, 8), type: RangeError, name: 'xmin', c: () => cRegion(NaN, 0, 1, 8, 0, 0, 8, 8) },
  { call: () => tg.heights(0, Infinity, 1, 8), type: RangeError, name: 'ymin', c: () => cRegion(0, Infinity, 1, 8, 0, 0, 8, 8) },
  { call: () => tg.indices(0, 0, 1e39, 8), type: RangeError, name: 'width', c: () => cRegion(0, 0, Infinity, 8, 0, 0, 8, 8) },
  { call: () => tg.indices(0, 0, 1n, 8), type: TypeError, name: 'width' },
  { call: () => tg.indices(3e38, 0, 3e38, 8), type: RangeError, name: 'width', c: () => cRegion(3e38, 0, 3e38, 8, 0, 0, 8, 8) },
  { call: () => tg.indices(0, 0, 1, 0), type: RangeError, name: 'size', c: () => cRegion(0, 0, 1, 0, 0, 0, 1, 1) },
  { call: () => tg.indices(0, 0, 1, 2.5), type: RangeError, name: 'size' },
  { call: () => tg.indices(0, 0, 1, '8'), type: TypeError, name: 'size' },
  { call: () => tg.indices(0, 0, 1, 2 ** 24 + 1), type: RangeError, name: 'size' },
  // The spiral.
  { call: () => tg.indices(0, 0, 1, 8, { spiral: 'spiral' }), type: RangeError, name: 'spiral' },
  { call: () => tg.png(0, 0, 1, 8, { spiral: 'LOG' }), type: RangeError, name: 'spiral' },
  { call: () => tg.heights(0, 0, 1, 8, { spiral: 1 }), type: TypeError, name: 'spiral' },
  // The region.
  { call: () => tg.indices(0, 0, 1, 8, { rows: [5, 5] }), type: RangeError, name: 'rows', c: () => cRegion(0, 0, 1, 8, 5, 0, 0, 8) },
  { call: () => tg.indices(0, 0, 1, 8, { rows: [0, 9] }), type: RangeError, name: 'rows', c: () => cRegion(0, 0, 1, 8, 0, 0, 9, 8) },
  { call: () => tg.heights(0, 0, 1, 8, { cols: [7, 9] }), type: RangeError, name: 'cols', c: () => cRegion(0, 0, 1, 8, 0, 7, 8, 2) },
  { call: () => tg.heights(0, 0, 1, 8, { cols: [-1, 3] }), type: RangeError, name: 'cols' },
  { call: () => tg.heights(0, 0, 1, 8, { cols: [3, 1] }), type: RangeError, name: 'cols', c: () => cRegion(0, 0, 1, 8, 0, 3, 8, 0) },
  { call: () => tg.indices(0, 0, 1, 8, { rows: 'all' }), type: TypeError, name: 'rows' },
  { call: () => tg.indices(0, 0, 1, 8, { rows: [0.5, 2] }), type: RangeError, name: 'rows[0]' },
  { call: () => tg.indices(0, 0, 1, 2 ** 24), type: RangeError, name: 'rows, cols', c: () => cRegion(0, 0, 1, 2 ** 24, 0, 0, 2 ** 24, 2 ** 24) },
  // The options themselves.
  { call: () => tg.indices(0, 0, 1, 8, 'lin'), type: TypeError, name: 'options' },
  { call: () => tg.indices(0, 0, 1, 8, { palette: 2 }), type: TypeError, name: 'options' },
  { call: () => tg.png(0, 0, 1, 8, { signal: true }), type: TypeError, name: 'signal' },
  // PNGs and palettes.
  { call: () => tg.png(0, 0, 1, 65536), type: RangeError, name: 'size', c: () => cPng(0, 0, 1, 65536, 1) },
  { call: () => tg.png(0, 0, 1, 40000), type: RangeError, name: 'size' },
  { call: () => tg.png(0, 0, 1, 8, { palette: 16 }), type: RangeError, name: 'palette', c: () => cPng(0, 0, 1, 8, 16) },
  { call: () => tg.png(0, 0, 1, 8, { palette: -1 }), type: RangeError, name: 'palette', c: () => cPng(0, 0, 1, 8, -1) },
  { call: () => tg.png(0, 0, 1, 8, { palette: 1.5 }), type: RangeError, name: 'palette' },
  { call: () => tg.rgba(0, 0, 1, 8, { palette: 16 }), type: RangeError, name: 'palette' },
  { call: () => tg.rgba(0, 0, 1, 8, { rows: [2, 1] }), type: RangeError, name: 'rows' },
  { call: () => tg.rgba(0, 0, 1, 8, null), type: TypeError, name: 'options' },
  { call: () => tg.palette(16), type: RangeError, name: 'palette', sync: true },
  { call: () => tg.palette('1'), type: TypeError, name: 'palette', sync: true },
];

for (const [i, b] of bad.entries()) {
  test(`arguments: bad call ${i + 1} names ${b.name}`, async () => {
    let error = null;
    if (b.sync) {
      try {
        b.call();
      } catch (e) {
        error = e;
      }
    } else {
      // The promise is rejected; nothing is thrown before it is awaited.
      const promise = b.call();
      assert.ok(promise instanceof Promise, 'an async call returns a promise');
      error = await promise.then(() => null, (e) => e);
    }
    assert.ok(error instanceof b.type, `${b.type.name} expected, got ${error}`);
    assert.ok(error.message.startsWith(`${b.name}: `), `"${error.message}" names ${b.name}`);
    if (b.c) {
      const message = b.c();
      assert.notEqual(message, '', 'the C interface refuses the call too');
      assert.ok(error.message.startsWith(asPackage(message)),
                `"${error.message}" is the C interface's "${message}"`);
    }
  });
}

test('arguments: the spiral\'s words select the spiral as the map command\'s', async () => {
  const log = await tg.indices(-500, -500, 1000, 32);
  const lin = await tg.indices(-500, -500, 1000, 32, { spiral: 'lin' });
  assert.notDeepEqual(log, lin);
  assert.deepEqual(await tg.indices(-500, -500, 1000, 32, { spiral: 'logarithmic' }), log);
  assert.deepEqual(await tg.indices(-500, -500, 1000, 32, { spiral: 'log' }), log);
  assert.deepEqual(await tg.indices(-500, -500, 1000, 32, { spiral: 'linear' }), lin);
});

test('arguments: an AbortSignal stops a call, and the pool goes on', async () => {
  const reason = new Error('out of view');
  const aborted = AbortSignal.abort(reason);
  await assert.rejects(tg.png(0, 0, 1, 8, { signal: aborted }), (e) => e === reason);

  // Aborted while its chunks wait for the workers.
  await tg.configure({ workers: 1 });
  const controller = new AbortController();
  const render = tg.heights(-5000, -5000, 10000, 4096, { signal: controller.signal });
  setTimeout(() => controller.abort(reason), 50);
  await assert.rejects(render, (e) => e === reason);
  const after = await tg.indices(-500, -500, 1000, 32, { signal: new AbortController().signal });
  assert.deepEqual(after, await tg.indices(-500, -500, 1000, 32));
  await tg.configure();
});
