// The MapLibre built into terragram-explore (third_party/maplibre-gl) is
// the npm package the lock file pins, byte for byte: npm ci checked that
// package against the lock's integrity hash, this checks the copy.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const here = __dirname;
const vendored = path.join(here, '..', '..', 'third_party', 'maplibre-gl');
const installed = path.join(here, 'node_modules', 'maplibre-gl');

test('the vendored MapLibre is the locked npm package', () => {
  const lock = JSON.parse(fs.readFileSync(path.join(here, 'package-lock.json'), 'utf8'));
  const locked = lock.packages['node_modules/maplibre-gl'];
  assert.ok(locked && locked.integrity, 'maplibre-gl is in the lock file with an integrity hash');
  assert.ok(fs.existsSync(installed), 'node modules missing: run "npm ci" in tests/browser (scripts/setup-tests.sh does)');
  const pkg = JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8'));
  assert.equal(pkg.version, locked.version, 'the installed package is the locked version');
  const readme = fs.readFileSync(path.join(vendored, 'README.md'), 'utf8');
  assert.match(readme, new RegExp(`^# MapLibre GL JS ${locked.version.replace(/\./g, '\\.')} `), 'README names the version');
  for (const [copy, original] of [['maplibre-gl.mjs', 'dist/maplibre-gl.mjs'],
    ['maplibre-gl-worker.mjs', 'dist/maplibre-gl-worker.mjs'], ['maplibre-gl.css', 'dist/maplibre-gl.css'],
    ['LICENSE.txt', 'LICENSE.txt']]) {
    const a = fs.readFileSync(path.join(vendored, copy));
    const b = fs.readFileSync(path.join(installed, original));
    assert.ok(a.equals(b), `${copy} differs from the package's ${original}`);
  }
});
