// What the package's tests share: the programs and builds they compare
// (from the environment ctest sets, tests/CMakeLists.txt), running the
// native programs, and PNGs decoded into their pixels and palette.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { createRequire } from 'node:module';

// The browser tests' PNG reader (CommonJS).
const pngReader = createRequire(import.meta.url)('../browser/png.js');

// A path the environment must name, and that must exist: a missing build
// fails the test, it never skips it.
export function required(variable) {
  const path = process.env[variable];
  if (!path) throw new Error(`${variable} is not set (ctest sets it; see tests/CMakeLists.txt)`);
  if (!existsSync(path)) throw new Error(`${variable}: ${path} does not exist (scripts/build-wasm.sh builds the package)`);
  return path;
}

export async function loadPackage() {
  return import(pathToFileURL(join(required('TERRAGRAM_PACKAGE'), 'index.js')).href);
}

// Runs `program` with `args` in a scratch folder; returns the bytes of
// the file it wrote there as `output`.
export function runForFile(program, args, output) {
  const dir = mkdtempSync(join(tmpdir(), 'terragram-wasm-test-'));
  try {
    execFileSync(program, args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
    return readFileSync(join(dir, output));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// An 8-bit palette-indexed PNG (the map command's kind) decoded, its CRCs
// checked: { width, height, palette: Uint8Array(3n), pixels: Uint8Array }.
export function decodeIndexedPng(bytes) {
  const { width, height, palette, indices } = pngReader.decodeIndexedPng(Buffer.from(bytes));
  return { width, height, palette: Uint8Array.from(palette), pixels: Uint8Array.from(indices) };
}

// The index of the first element where two arrays' bits differ, or -1.
export function firstDifference(a, b) {
  const x = new Uint8Array(a.buffer, a.byteOffset, a.byteLength);
  const y = new Uint8Array(b.buffer, b.byteOffset, b.byteLength);
  if (x.length !== y.length) return Math.min(x.length, y.length) / a.BYTES_PER_ELEMENT;
  for (let i = 0; i < x.length; i += 1) {
    if (x[i] !== y[i]) return Math.floor(i / a.BYTES_PER_ELEMENT);
  }
  return -1;
}
