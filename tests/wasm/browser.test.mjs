// The package in a browser: headless Chromium loads build-wasm/package/
// from a static server on loopback as a page's module, renders on its Web
// Workers, and gets the bits the package gives in Node.js (which
// wasm_exact holds to the map command's), while the page's own thread
// keeps running. Nothing is requested from beyond the server, and nothing
// fails. A missing browser or node modules fail the test.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';

import { loadPackage, required } from './helpers.mjs';

const harness = createRequire(import.meta.url)('../browser/browser_harness.js');
const puppeteer = harness.loadPuppeteer('wasm_in_browser');
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
const packageDir = required('TERRAGRAM_PACKAGE');

const page = `<!doctype html><meta charset="utf-8"><title>terragram</title><link rel="icon" href="data:,">
<script type="module">
import * as tg from '/package/index.js';
const bits = (a) => Array.from(new Uint8Array(a.buffer, a.byteOffset, a.byteLength));
window.result = (async () => {
  // The page's thread counts its turns while a large window renders.
  let turns = 0;
  let rendering = true;
  const tick = () => { turns += 1; if (rendering) setTimeout(tick, 0); };
  setTimeout(tick, 0);
  const large = await tg.heights(-3000, -3000, 6000, 1024);
  rendering = false;
  const [indices, heights, png] = await Promise.all([
    tg.indices(-500, -500, 1000, 64, { spiral: 'lin' }),
    tg.heights(-2000, -2000, 4000, 300, { rows: [7, 290], cols: [0, 299] }),
    tg.png(-100, -10, 25, 64, { palette: 3 }),
  ]);
  let refused = '';
  await tg.indices(NaN, 0, 1, 8).catch((e) => { refused = e.constructor.name + ': ' + e.message; });
  return { version: tg.version, turns, large: bits(large), indices: bits(indices),
           heights: bits(heights), png: bits(png), palette: bits(tg.palette(15)), refused };
})().catch((e) => ({ error: String(e && e.stack || e) }));
</script>`;

const types = { '.js': 'text/javascript', '.wasm': 'application/wasm', '.json': 'application/json' };

function serve() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    if (url.pathname === '/') {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(page);
      return;
    }
    const name = normalize(url.pathname.replace(/^\/package\//, ''));
    const file = join(packageDir, name);
    if (!url.pathname.startsWith('/package/') || name.startsWith('..') || !existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

test('browser: the package renders on Web Workers with the bits it has in Node.js', async () => {
  assert.ok(existsSync(chromium), `no browser at ${chromium} (scripts/setup-tests.sh installs Debian's chromium)`);
  const server = await serve();
  const base = `http://127.0.0.1:${server.address().port}/`;
  const scratch = mkdtempSync(join(tmpdir(), 'terragram-wasm-browser-'));
  const browser = await puppeteer.launch({
    executablePath: chromium, headless: true, userDataDir: join(scratch, 'profile'),
    args: harness.BROWSER_ARGS,
  });
  after(async () => {
    await browser.close();
    server.close();
    rmSync(scratch, { recursive: true, force: true });
  });
  const problems = [];
  const tab = await browser.newPage();
  tab.on('console', (m) => { if (m.type() === 'error') problems.push(`console error: ${m.text()}`); });
  tab.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  tab.on('requestfailed', (r) => problems.push(`request failed: ${r.url()} ${r.failure().errorText}`));
  tab.on('response', (r) => { if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.url()}`); });
  tab.on('request', (r) => { if (!r.url().startsWith(base) && !r.url().startsWith('data:')) problems.push(`request beyond the server: ${r.url()}`); });
  await tab.goto(base);
  await tab.waitForFunction(() => window.result !== undefined, { timeout: 60000 });
  const got = await tab.evaluate(() => window.result);
  assert.equal(got.error, undefined, got.error);
  assert.deepEqual(problems, []);

  const tg = await loadPackage();
  after(() => tg.close());
  const bits = (a) => Array.from(new Uint8Array(a.buffer, a.byteOffset, a.byteLength));
  assert.equal(got.version, tg.version);
  assert.deepEqual(got.large, bits(await tg.heights(-3000, -3000, 6000, 1024)), 'large heights');
  assert.deepEqual(got.indices, bits(await tg.indices(-500, -500, 1000, 64, { spiral: 'lin' })), 'indices');
  assert.deepEqual(got.heights, bits(await tg.heights(-2000, -2000, 4000, 300, { rows: [7, 290], cols: [0, 299] })),
                   'region heights');
  assert.deepEqual(got.png, bits(await tg.png(-100, -10, 25, 64, { palette: 3 })), 'PNG');
  assert.deepEqual(got.palette, bits(tg.palette(15)), 'palette');
  assert.match(got.refused, /^RangeError: xmin: not a finite number/);
  // A million samples take a good part of a second: a page thread that
  // rendered them itself would have had no turn in between.
  assert.ok(got.turns >= 10, `the page's thread had ${got.turns} turns while rendering`);
});
