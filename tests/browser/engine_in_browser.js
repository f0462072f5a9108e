// Tiles drawn in the browser by the engine in WebAssembly, in headless
// Chromium, against the real explorer's tiles pixel for pixel:
//  - a static site without archives (terragram-export site DIR --engine),
//    served by a real nginx: palette and elevation tiles at zooms 0, 8, 16
//    and 20, near the origin and 10^7 units out, another palette and
//    spiral, hillshade and 3D, no request leaving the site's origin, and a
//    long pan that leaves the page's memory where it was;
//  - a site with an archive and the engine: archive tiles where it has
//    them, the engine's beyond its zooms and its window;
//  - the explorer's switch: --render browser draws every tile in the page
//    (no tile requests), and the page's switch hands them back to the server.
//
//   node engine_in_browser.js --export PATH --explore PATH --package DIR [--chromium PATH] [--nginx PATH]
//
// A missing browser, nginx, package or node modules are failures, never skips.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {decodeIndexedPng, decodeRgbPng, fullPalette} = require('./png.js');
const V = require('../../web/viewer-core.js');
const {loadPuppeteer, option, BROWSER_ARGS, get, run, startExplore, stopChild, waitFor3dIdle, startNginx} =
    require('./browser_harness.js');

const puppeteer = loadPuppeteer('engine_in_browser');

const EXPORT = option('export');
const EXPLORE = option('explore');
const PACKAGE = option('package');
const CHROMIUM = option('chromium', process.env.CHROMIUM || '/usr/bin/chromium');
const NGINX = option('nginx', '/usr/sbin/nginx');
const VIEWPORT = {width: 640, height: 480};
const STEP_TIMEOUT = 90000;

// Where the tiles are compared: near the origin and 10^7 units out (where
// single precision spaces samples a unit apart), at zooms from the whole
// plane in a tile to samples 1/16 unit apart (10^7 units out, the grid's
// indices end before zoom 20: there the page must show nothing).
const PLACES = [{name: 'near the origin', x: 37.5, y: -81.25}, {name: '10^7 units out', x: 1e7 + 3, y: -1e7 - 5}];
const ZOOMS = [0, 8, 16, 20];

// ---- the page ----

async function openPage(browser, url, ready) {
  const page = await browser.newPage();
  await page.setViewport(VIEWPORT);
  const record = {requests: [], errors: []};
  page.on('request', (r) => record.requests.push(r.url()));
  page.on('pageerror', (e) => record.errors.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/favicon|Failed to load resource/.test(m.text())) record.errors.push(m.text());
  });
  // The page cancels requests itself (the site's probe of range requests
  // reads 16 bytes of the archive): only other failures count.
  page.on('requestfailed', (r) => {
    const reason = r.failure() && r.failure().errorText;
    if (reason !== 'net::ERR_ABORTED') record.errors.push(`${r.url()}: ${reason}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && !r.url().endsWith('/favicon.ico')) record.errors.push(`${r.url()}: HTTP ${r.status()}`);
  });
  await page.goto(url, {waitUntil: 'load'});
  await page.waitForFunction((name) => window[name] && window[name].ready, {timeout: STEP_TIMEOUT}, ready);
  return {page, record};
}

// Every tile on screen drawn, all of the map's zoom, no zoom animation.
async function waitForTiles(page, name) {
  await page.waitForFunction((n) => {
    const zoom = window[n].map.getZoom();
    const tiles = [...document.querySelectorAll('.leaflet-layer:not(.hillshade) .leaflet-tile')];
    const zoomOf = (t) => Number(t.tagName === 'CANVAS' ? t.dataset.tile.split('/')[0] : t.src.split('/').slice(-3)[0]);
    return !window[n].layer.isLoading() && tiles.length > 0 &&
        tiles.every((t) => (t.tagName === 'CANVAS' ? t.dataset.state === 'loaded' : t.complete) && zoomOf(t) === zoom) &&
        !document.querySelector('.leaflet-zoom-anim');
  }, {timeout: STEP_TIMEOUT}, name);
}

async function goTo(page, name, x, y, zoom) {
  await page.evaluate((n, a, b, z) => window[n].map.setView([a, b], z, {animate: false}), name, x, y, zoom);
  await waitForTiles(page, name);
}

// The canvases of the palette layer: z/x/y, where they came from, RGBA.
async function shownCanvases(page) {
  const shown = await page.evaluate(() => [...document.querySelectorAll('canvas.leaflet-tile')]
      .filter((c) => !c.closest('.hillshade'))
      .map((c) => {
        const [z, x, y] = c.dataset.tile.split('/').map(Number);
        const pixels = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let text = '';
        for (let i = 0; i < pixels.length; i += 8192) text += String.fromCharCode(...pixels.subarray(i, i + 8192));
        return {z, x, y, source: c.dataset.source || 'engine', width: c.width, rgba: btoa(text)};
      }));
  return shown.map((t) => Object.assign(t, {rgba: Buffer.from(t.rgba, 'base64')}));
}

// ---- the explorer's tiles ----

function tileCache(explorer) {
  const cache = new Map();
  return async (url) => {
    if (!cache.has(url)) {
      const res = await get(`${explorer}${url}`);
      assert.equal(res.status, 200, `explorer ${url}`);
      cache.set(url, res.body);
    }
    return cache.get(url);
  };
}

function assertSamePalettePixels(what, rgba, png) {
  const palette = fullPalette(png);
  assert.equal(rgba.length, 4 * png.width * png.height, `${what}: size`);
  for (let i = 0; i < png.indices.length; ++i) {
    const p = 3 * png.indices[i];
    if (rgba[4 * i] !== palette[p] || rgba[4 * i + 1] !== palette[p + 1] || rgba[4 * i + 2] !== palette[p + 2] ||
        rgba[4 * i + 3] !== 255) {
      assert.fail(`${what}: pixel ${i % png.width}, ${Math.floor(i / png.width)} is ` +
          `${[...rgba.subarray(4 * i, 4 * i + 4)]}, the explorer's index ${png.indices[i]}`);
    }
  }
}

// Each canvas on screen equals the explorer's tile of the same z/x/y.
// Returns the canvases compared.
async function assertCanvasesAreTheExplorers(page, fetchTile, palette, spiral) {
  const shown = await shownCanvases(page);
  assert.ok(shown.length > 0, 'no tile on screen');
  for (const t of shown) {
    const png = decodeIndexedPng(await fetchTile(`tiles/${palette}/${spiral}/${t.z}/${t.x}/${t.y}.png`));
    assertSamePalettePixels(`tile ${t.z}/${t.x}/${t.y} (${t.source})`, t.rgba, png);
  }
  return shown;
}

// The page's engine draws the elevation tile of z/x/y as the explorer
// serves it under /dem.
async function assertElevationIsTheExplorers(page, name, fetchTile, spiral, z, x, y) {
  const rgba = Buffer.from(await page.evaluate(async (n, s, tz, tx, ty) => {
    const image = await window[n].engine.tilePixels({kind: 'dem', spiral: s, z: tz, x: tx, y: ty});
    let text = '';
    for (let i = 0; i < image.data.length; i += 8192) text += String.fromCharCode(...image.data.subarray(i, i + 8192));
    return btoa(text);
  }, name, spiral, z, x, y), 'base64');
  const png = decodeRgbPng(await fetchTile(`dem/${spiral}/${z}/${x}/${y}.png`));
  for (let i = 0; i < png.width * png.height; ++i) {
    if (rgba[4 * i] !== png.rgb[3 * i] || rgba[4 * i + 1] !== png.rgb[3 * i + 1] ||
        rgba[4 * i + 2] !== png.rgb[3 * i + 2] || rgba[4 * i + 3] !== 255) {
      assert.fail(`elevation tile ${z}/${x}/${y}: pixel ${i % png.width}, ${Math.floor(i / png.width)} is ` +
          `${[...rgba.subarray(4 * i, 4 * i + 4)]}, the explorer's ${[...png.rgb.subarray(3 * i, 3 * i + 3)]}`);
    }
  }
}

// The tile under the map's centre.
function centreTile(x, y, zoom) {
  const w = Math.pow(2, 16 - zoom);
  return {z: zoom, x: Math.floor(y / w), y: Math.floor(x / w)};
}

// The page's heap after collecting its garbage (twice, a moment apart, so
// that buffers freed late go too).
function usedHeap(page) {
  return page.evaluate(async () => {
    window.gc();
    await new Promise((resolve) => setTimeout(resolve, 500));
    window.gc();
    return performance.memory.usedJSHeapSize;
  });
}

// ---- the run ----

let scratch;
let explorer;
let nginx;
let browser;
let fetchTile;

test.before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'terragram-engine-browser-'));
  explorer = await startExplore(EXPLORE, ['--engine', PACKAGE, '--render', 'browser', '--threads', '2']);
  fetchTile = tileCache(explorer.url);
  const www = path.join(scratch, 'www');
  fs.mkdirSync(www);
  await run(EXPORT, ['site', path.join(www, 'plane'), '--engine', PACKAGE]);
  // A small archive (zooms 7 and 8 of a 256-unit window) with the engine.
  const archive = path.join(scratch, 'small.pmtiles');
  await run(EXPORT, ['pyramid', archive, '1024', '512', '256', '--zooms', '7-8', '--palette', '3', '--threads', '2']);
  await run(EXPORT, ['site', path.join(www, 'archive'), archive, '--engine', PACKAGE]);
  nginx = await startNginx(NGINX, path.join(scratch, 'nginx'), www);
  browser = await puppeteer.launch({executablePath: CHROMIUM, headless: true,
    args: [...BROWSER_ARGS, '--enable-precise-memory-info', '--js-flags=--expose-gc']});
});

test.after(async () => {
  if (browser) await browser.close();
  if (nginx) await stopChild(nginx.child);
  if (explorer) await stopChild(explorer.child);
  if (scratch) fs.rmSync(scratch, {recursive: true, force: true});
});

test('a site without archives draws the explorer\'s tiles at every zoom, near and far', async () => {
  const {page, record} = await openPage(browser, `${nginx.url}plane/`, 'terragramViewer');
  for (const place of PLACES) {
    for (const zoom of ZOOMS) {
      if (Math.abs(place.x) >= V.reachAtZoom(zoom)) {
        // Past the tile grid's index range (2^24 tiles each way): the
        // explorer has no tiles there, and the page draws none either.
        await page.evaluate((a, b, z) => window.terragramViewer.map.setView([a, b], z, {animate: false}),
            place.x, place.y, zoom);
        await page.waitForSelector('#notices [data-key="edge"]', {timeout: STEP_TIMEOUT});
        assert.equal(await page.evaluate(() => document.querySelectorAll('.leaflet-tile').length), 0,
            `tiles at zoom ${zoom}, ${place.name}`);
        continue;
      }
      await goTo(page, 'terragramViewer', place.x, place.y, zoom);
      await assertCanvasesAreTheExplorers(page, fetchTile, 1, 'log');
      const t = centreTile(place.x, place.y, zoom);
      await assertElevationIsTheExplorers(page, 'terragramViewer', fetchTile, 'log', t.z, t.x, t.y);
    }
  }
  // Another palette and spiral, picked in the panel.
  await page.click('input[name="spiral"][value="lin"]');
  await page.click('input[name="palette"][value="5"]');
  await goTo(page, 'terragramViewer', 1000, 2000, 9);
  await assertCanvasesAreTheExplorers(page, fetchTile, 5, 'lin');
  const t = centreTile(1000, 2000, 9);
  await assertElevationIsTheExplorers(page, 'terragramViewer', fetchTile, 'lin', t.z, t.x, t.y);

  // Hillshade and 3D, from elevation drawn in the page.
  await page.click('#toggle-hillshade');
  await page.waitForFunction(() => {
    const shade = [...document.querySelectorAll('.hillshade canvas.leaflet-tile')];
    return shade.length > 0 && !window.terragramViewer.shadeLayer.isLoading();
  }, {timeout: STEP_TIMEOUT});
  await page.click('#toggle-3d');
  await waitFor3dIdle(page, 'terragramViewer', STEP_TIMEOUT);
  const drawn3d = await page.evaluate(() => {
    const m = window.terragramViewer.map3d;
    return ['palette', 'terrain'].filter((id) => m.getSource(id) && m.isSourceLoaded(id));
  });
  assert.deepEqual(drawn3d, ['palette', 'terrain'], '3D sources loaded from the page\'s engine');
  await page.click('#toggle-3d');

  // "Download PNG" renders the map command's file in the page: the
  // explorer's /map.png of the same window, pixel for pixel.
  await page.select('#render-size', '512');
  await page.evaluate(() => {
    window.saved = null;
    HTMLAnchorElement.prototype.click = function () {
      if (this.href.startsWith('blob:')) window.saved = {href: this.href, name: this.download};
    };
  });
  const query = await page.evaluate(() => {
    const v = (id) => document.getElementById(id).textContent;
    return `map.png?palette=5&spiral=lin&xmin=${v('render-xmin')}&ymin=${v('render-ymin')}&width=${v('render-width')}` +
        '&size=512';
  });
  await page.click('#render-download');
  await page.waitForFunction(() => window.saved !== null, {timeout: STEP_TIMEOUT});
  const saved = await page.evaluate(async () => {
    const bytes = new Uint8Array(await (await fetch(window.saved.href)).arrayBuffer());
    let text = '';
    for (let i = 0; i < bytes.length; i += 8192) text += String.fromCharCode(...bytes.subarray(i, i + 8192));
    return {name: window.saved.name, png: btoa(text)};
  });
  assert.equal(saved.name, 'terragram-view.png');
  const drawn = decodeIndexedPng(Buffer.from(saved.png, 'base64'));
  const served = decodeIndexedPng(await fetchTile(query));
  assert.equal(drawn.width, 512);
  assert.ok(Buffer.from(drawn.indices).equals(Buffer.from(served.indices)), `the downloaded map differs from ${query}`);
  assert.ok(fullPalette(drawn).equals(fullPalette(served)), 'the downloaded map\'s palette');

  const origin = new URL(nginx.url).origin;
  const elsewhere = record.requests.filter((u) => !u.startsWith(`${origin}/`) && !u.startsWith('data:') &&
      !u.startsWith('blob:'));
  assert.deepEqual(elsewhere, [], 'requests that left the site\'s origin');
  assert.deepEqual(record.errors, [], 'errors on the page');
  await page.close();
});

test('a long pan leaves the page\'s memory bounded', async () => {
  const {page, record} = await openPage(browser, `${nginx.url}plane/`, 'terragramViewer');
  // Rounds of 80 jumps without waiting for their tiles, then one that is
  // waited for: the first round warms the page up, the later ones must not
  // add to what it holds.
  const heaps = [];
  let tiles = 0;
  for (let round = 0; round < 4; ++round) {
    await page.evaluate((r) => {
      const m = window.terragramViewer.map;
      for (let i = 0; i < 80; ++i) m.setView([r * 1e6 + i * 7919 - 300000, i * -6113 + 200000], 12, {animate: false});
    }, round);
    await goTo(page, 'terragramViewer', 5000 * round, -5000, 12);
    heaps.push(await usedHeap(page));
    tiles = Math.max(tiles, await page.evaluate(() => document.querySelectorAll('.leaflet-tile').length));
  }
  // A 640 x 480 view shows at most 4 x 3 tiles, plus Leaflet's margin.
  assert.ok(tiles <= 40, `${tiles} tiles kept after a pan`);
  // Each tile's pixels are 256 KiB: one round's tiles kept would be 80 MiB.
  assert.ok(heaps[3] - heaps[1] < 8 * 1048576, `the page's heap grew over the pans: ${heaps.join(', ')} bytes`);
  assert.deepEqual(record.errors, [], 'errors on the page');
  await page.close();
});

test('a site with an archive and the engine draws beyond the archive', async () => {
  const {page, record} = await openPage(browser, `${nginx.url}archive/`, 'terragramSite');
  // Inside the window at an archive zoom: the archive's tiles; at zoom 8
  // the window is one tile, so its neighbours come from the engine.
  await goTo(page, 'terragramSite', 1152, 640, 8);
  let shown = await assertCanvasesAreTheExplorers(page, fetchTile, 3, 'log');
  assert.ok(shown.some((t) => t.source === 'archive'), 'an archive tile on screen');
  assert.ok(shown.some((t) => t.source === 'engine'), 'an engine tile beside the window');
  // Deeper than the archive: drawn, not enlarged.
  await goTo(page, 'terragramSite', 1152, 640, 11);
  shown = await assertCanvasesAreTheExplorers(page, fetchTile, 3, 'log');
  assert.ok(shown.every((t) => t.source === 'engine' && t.z === 11), 'zoom 11 drawn by the engine');
  // Far from the window.
  await goTo(page, 'terragramSite', -1e6, 3e6, 6);
  shown = await assertCanvasesAreTheExplorers(page, fetchTile, 3, 'log');
  assert.ok(shown.every((t) => t.source === 'engine'), 'far tiles drawn by the engine');
  assert.deepEqual(record.errors, [], 'errors on the page');
  await page.close();
});

test('the explorer\'s switch moves the drawing between the browser and the server', async () => {
  const {page, record} = await openPage(browser, explorer.url, 'terragramViewer');
  await goTo(page, 'terragramViewer', 300, -700, 10);
  await assertCanvasesAreTheExplorers(page, fetchTile, 1, 'log');
  const tileRequests = () => record.requests.filter((u) => /\/(tiles\/\d+|dem)\/(log|lin)\//.test(u));
  assert.deepEqual(tileRequests(), [], 'tiles asked of the server while the browser draws them');
  await page.click('input[name="render-in"][value="server"]');
  await waitForTiles(page, 'terragramViewer');
  const images = await page.evaluate(() => document.querySelectorAll('img.leaflet-tile').length);
  assert.ok(images > 0, 'the server\'s tile images on screen');
  assert.ok(tileRequests().length > 0, 'tiles asked of the server after the switch');
  assert.deepEqual(record.errors, [], 'errors on the page');
  await page.close();
});
