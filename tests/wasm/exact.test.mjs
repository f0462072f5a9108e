// The package gives the terragram program's bits: over the golden maps
// (tests/golden/maps.txt) and a table of windows that reach every palette,
// both spirals, far coordinates, huge and tiny widths and the origin (whose
// logarithmic spiral makes a NaN height), its indices and its PNG's pixels
// and palette equal the map command's PNG, and its heights equal the
// exporter's .f32 heightmap, bit for bit.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { decodeIndexedPng, firstDifference, loadPackage, required, runForFile } from './helpers.mjs';

const terragram = required('TERRAGRAM_BINARY');
const exporter = required('TERRAGRAM_EXPORT_BINARY');
const tg = await loadPackage();
after(() => tg.close());

const here = dirname(fileURLToPath(import.meta.url));

// "m5a out.png 400 300 -800 96" -> a window, its palette and spiral.
function fromCommand(line) {
  const [word, , xmin, ymin, width, size] = line.trim().split(/\s+/);
  const digit = word.match(/[0-9A-F]/);
  return {
    xmin: Number(xmin), ymin: Number(ymin), width: Number(width), size: Number(size),
    palette: digit ? parseInt(digit[0], 16) : 1,
    spiral: word.endsWith('a') ? 'lin' : 'log',
  };
}

const golden = readFileSync(join(here, '..', 'golden', 'maps.txt'), 'utf8')
  .split('\n')
  .filter((line) => line.trim() !== '' && !line.startsWith('#'))
  .map((line) => fromCommand(line.trim().split(/\s+/).slice(2).join(' ')));

const table = [
  ...golden,
  // Every palette, both spirals, around the origin.
  ...Array.from({ length: 16 }, (_, p) => ({
    xmin: -7, ymin: -9, width: 20, size: 12 + p, palette: p, spiral: p % 2 ? 'lin' : 'log',
  })),
  // The origin is sample (0, 0), and the middle sample of a centred window.
  { xmin: 0, ymin: 0, width: 100, size: 33, palette: 1, spiral: 'log' },
  { xmin: 0, ymin: 0, width: 100, size: 33, palette: 1, spiral: 'lin' },
  { xmin: -50, ymin: -50, width: 100, size: 64, palette: 2, spiral: 'log' },
  // Far out: millions and billions of units, where samples are far apart in
  // the lattice and float spacing is coarse.
  { xmin: 1e7, ymin: -3e6, width: 500, size: 64, palette: 1, spiral: 'log' },
  { xmin: -2e9, ymin: 1.5e9, width: 1e6, size: 32, palette: 3, spiral: 'lin' },
  // Huge widths: noise coordinates beyond the int range, far edges near the
  // largest float.
  { xmin: -1e30, ymin: -1e30, width: 2e30, size: 16, palette: 1, spiral: 'log' },
  { xmin: -3e38, ymin: 0, width: 3e38, size: 9, palette: 4, spiral: 'lin' },
  // Tiny and degenerate widths: samples a millionth apart, or coinciding.
  { xmin: 123.456, ymin: -654.321, width: 1e-6, size: 16, palette: 1, spiral: 'log' },
  { xmin: 5, ymin: 5, width: 1e-30, size: 4, palette: 6, spiral: 'lin' },
  { xmin: 1, ymin: 1, width: 0, size: 3, palette: 1, spiral: 'log' },
  // One sample; rows whose length is no multiple of the vector lanes; and
  // a window the package renders in several chunks of rows.
  { xmin: 3, ymin: 4, width: 5, size: 1, palette: 1, spiral: 'log' },
  { xmin: -300.25, ymin: 77.5, width: 611, size: 7, palette: 5, spiral: 'lin' },
  { xmin: -3000, ymin: -1000, width: 6000, size: 1500, palette: 1, spiral: 'log' },
];

// The map command's line for a case; palettes 10 to 15 need the execute
// command, which keeps the word's capitals.
function commandLine(c) {
  const word = `m${c.palette.toString(16).toUpperCase()}${c.spiral === 'lin' ? 'a' : ''}`;
  const numbers = [c.xmin, c.ymin, c.width].map((v) => String(Math.fround(v)));
  const line = `${word} out.png ${numbers.join(' ')} ${c.size}`;
  return c.palette >= 10 ? `x ${line}` : line;
}

function name(c) {
  return `${c.xmin} ${c.ymin} ${c.width} ${c.size} palette ${c.palette} ${c.spiral}`;
}

function assertSameBits(actual, expected, what) {
  assert.equal(actual.length, expected.length, `${what}: length`);
  const at = firstDifference(actual, expected);
  assert.equal(at, -1, `${what}: first difference at cell ${at} ` +
    `(row ${Math.floor(at / Math.sqrt(expected.length))}): ${actual[at]} instead of ${expected[at]}`);
}

for (const c of table) {
  test(`exact: ${name(c)}`, async () => {
    const map = decodeIndexedPng(runForFile(terragram, [commandLine(c)], 'out.png'));
    assert.equal(map.width, c.size);

    const options = { spiral: c.spiral };
    const [indices, heights, png, rgba] = await Promise.all([
      tg.indices(c.xmin, c.ymin, c.width, c.size, options),
      tg.heights(c.xmin, c.ymin, c.width, c.size, options),
      tg.png(c.xmin, c.ymin, c.width, c.size, { ...options, palette: c.palette }),
      tg.rgba(c.xmin, c.ymin, c.width, c.size, { ...options, palette: c.palette }),
    ]);
    assertSameBits(indices, map.pixels, 'indices');
    const decoded = decodeIndexedPng(png);
    assert.equal(decoded.width, c.size);
    assert.equal(decoded.height, c.size);
    assertSameBits(decoded.pixels, map.pixels, 'PNG pixels');
    assertSameBits(decoded.palette, map.palette, 'PNG palette');
    assertSameBits(tg.palette(c.palette), map.palette, 'palette()');
    const colours = new Uint8Array(4 * map.pixels.length);
    map.pixels.forEach((index, i) => {
      colours.set([...map.palette.subarray(3 * index, 3 * index + 3), 255], 4 * i);
    });
    assertSameBits(new Uint8Array(rgba.buffer), colours, 'RGBA pixels');

    const f32 = runForFile(exporter, ['heightmap', 'out.f32', ...commandLine(c).split(' ').slice(-4),
                                      '--spiral', c.spiral], 'out.f32');
    const expected = new Float32Array(f32.buffer, f32.byteOffset, f32.byteLength / 4);
    assertSameBits(heights, expected, 'heights');
  });
}

test('exact: regions equal their part of the whole window, on any number of workers', async () => {
  const c = { xmin: -2000, ymin: -2000, width: 4000, size: 600 };
  await tg.configure({ workers: 1 });
  const whole = await tg.heights(c.xmin, c.ymin, c.width, c.size);
  await tg.configure({ workers: 3 });
  const regions = [
    { rows: [100, 350], cols: [7, 599] },
    { rows: [599, 600], cols: [0, 600] },
    { rows: [0, 600], cols: [300, 301] },
  ];
  for (const r of regions) {
    const part = await tg.heights(c.xmin, c.ymin, c.width, c.size, r);
    const cols = r.cols[1] - r.cols[0];
    const expected = new Float32Array((r.rows[1] - r.rows[0]) * cols);
    for (let row = r.rows[0]; row < r.rows[1]; row += 1) {
      expected.set(whole.subarray(row * c.size + r.cols[0], row * c.size + r.cols[1]),
                   (row - r.rows[0]) * cols);
    }
    assertSameBits(part, expected, `rows ${r.rows} cols ${r.cols}`);
  }
  await tg.configure();
});

test('exact: many calls at once on the pool each give the map command\'s PNG', async () => {
  const windows = Array.from({ length: 8 }, (_, i) => ({
    xmin: -1000 + 250 * i, ymin: 400 - 90 * i, width: 300 + 40 * i, size: 40 + 9 * i,
    palette: i, spiral: i % 3 ? 'log' : 'lin',
  }));
  const pngs = await Promise.all(windows.map((c) => tg.png(c.xmin, c.ymin, c.width, c.size,
                                                           { spiral: c.spiral, palette: c.palette })));
  windows.forEach((c, i) => {
    const map = decodeIndexedPng(runForFile(terragram, [commandLine(c)], 'out.png'));
    const decoded = decodeIndexedPng(pngs[i]);
    assertSameBits(decoded.pixels, map.pixels, `${name(c)}: pixels`);
    assertSameBits(decoded.palette, map.palette, `${name(c)}: palette`);
  });
});
