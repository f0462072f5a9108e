// The package as users get it: `npm pack` accepts build-wasm/package/ and
// packs the files package.json lists, the tarball installs with npm into a
// project of its own (no registry needed: it has no dependencies) and
// renders there what the build's copy renders; the type declarations
// declare exactly what the module exports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { loadPackage, required } from './helpers.mjs';

const packageDir = required('TERRAGRAM_PACKAGE');
const npm = process.env.NPM_PROGRAM || 'npm';
const manifest = JSON.parse(readFileSync(join(packageDir, 'package.json'), 'utf8'));

test('package: npm pack packs the listed files, and the tarball installs and renders', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'terragram-pack-'));
  try {
    const [packed] = JSON.parse(execFileSync(npm, ['pack', '--json', '--pack-destination', dir],
                                             { cwd: packageDir, encoding: 'utf8' }));
    assert.equal(packed.name, manifest.name);
    assert.equal(packed.version, manifest.version);
    const files = packed.files.map((f) => f.path).sort();
    assert.deepEqual(files, [...manifest.files, 'README.md', 'package.json'].sort());

    const project = join(dir, 'project');
    execFileSync('mkdir', [project]);
    writeFileSync(join(project, 'package.json'), JSON.stringify({ name: 'consumer', private: true, type: 'module' }));
    execFileSync(npm, ['install', '--offline', '--no-audit', '--no-fund', '--loglevel=error',
                       join(dir, packed.filename)], { cwd: project, stdio: 'pipe' });
    writeFileSync(join(project, 'main.js'), [
      "import { indices, version, close } from 'terragram';",
      'const map = await indices(-100, -10, 25, 64, { spiral: "lin" });',
      'process.stdout.write(JSON.stringify({ version, map: Array.from(map) }));',
      'await close();',
    ].join('\n'));
    const installed = JSON.parse(execFileSync(process.execPath, ['main.js'], { cwd: project, encoding: 'utf8' }));
    const tg = await loadPackage();
    assert.equal(installed.version, tg.version);
    assert.deepEqual(installed.map, Array.from(await tg.indices(-100, -10, 25, 64, { spiral: 'lin' })));
    await tg.close();
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('package: index.d.ts declares what index.js exports', async () => {
  const tg = await loadPackage();
  const declarations = readFileSync(join(packageDir, 'index.d.ts'), 'utf8');
  const declared = [...declarations.matchAll(/^export (?:const|function) (\w+)/gm)].map((m) => m[1]);
  assert.deepEqual(declared.sort(), Object.keys(tg).sort());
  assert.equal(manifest.types, './index.d.ts');
  assert.equal(manifest.version, tg.version);
});
