// The third-party browser code built into the programs (third_party/) is
// the npm packages the lock file pins, byte for byte: npm ci checked those
// packages against the lock's integrity hashes, this checks the copies.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const here = __dirname;
const lock = JSON.parse(fs.readFileSync(path.join(here, 'package-lock.json'), 'utf8'));

const packages = [
  {name: 'maplibre-gl', title: 'MapLibre GL JS', files: [['maplibre-gl.mjs', 'dist/maplibre-gl.mjs'],
    ['maplibre-gl-worker.mjs', 'dist/maplibre-gl-worker.mjs'], ['maplibre-gl.css', 'dist/maplibre-gl.css'],
    ['LICENSE.txt', 'LICENSE.txt']]},
  {name: 'pmtiles', title: 'PMTiles', files: [['pmtiles.js', 'dist/pmtiles.js'],
    ['pmtiles.js.map', 'dist/pmtiles.js.map']]},
];

for (const p of packages) {
  test(`the vendored ${p.name} is the locked npm package`, () => {
    const vendored = path.join(here, '..', '..', 'third_party', p.name);
    const installed = path.join(here, 'node_modules', p.name);
    const locked = lock.packages[`node_modules/${p.name}`];
    assert.ok(locked && locked.integrity, `${p.name} is in the lock file with an integrity hash`);
    assert.ok(fs.existsSync(installed), 'node modules missing: run "npm ci" in tests/browser (scripts/setup-tests.sh does)');
    const pkg = JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8'));
    assert.equal(pkg.version, locked.version, 'the installed package is the locked version');
    const readme = fs.readFileSync(path.join(vendored, 'README.md'), 'utf8');
    assert.ok(readme.startsWith(`# ${p.title} ${locked.version} `), 'README names the version');
    for (const [copy, original] of p.files) {
      const a = fs.readFileSync(path.join(vendored, copy));
      const b = fs.readFileSync(path.join(installed, original));
      assert.ok(a.equals(b), `${p.name}: ${copy} differs from the package's ${original}`);
    }
  });
}
