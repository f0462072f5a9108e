// A static site written by terragram-export, served by a real nginx on
// loopback and driven in headless Chromium: the tiles it shows are the
// explorer's, pan, zoom and the permalink work, zooming past the archive's
// deepest zoom shows nothing broken, the 3D view over the elevation archive
// loads, and nothing fails along the way.
//
//   node site_in_browser.js --export PATH --explore PATH [--chromium PATH] [--nginx PATH]
//        [--python PATH] [--screenshot FILE] [--screenshot-3d FILE]
//
// A missing browser, nginx or node modules are failures, never skips.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {spawn} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {decodeIndexedPng, fullPalette} = require('./png.js');
const V = require('../../web/viewer-core.js');
const {loadPuppeteer, option, BROWSER_ARGS, get, run, startExplore, stopChild, waitFor3dIdle, startNginx,
  freePort} =
    require('./browser_harness.js');

const puppeteer = loadPuppeteer('site_in_browser');

const EXPORT = option('export');
const EXPLORE = option('explore');
const CHROMIUM = option('chromium', process.env.CHROMIUM || '/usr/bin/chromium');
const NGINX = option('nginx', '/usr/sbin/nginx');
const PYTHON = option('python', 'python3');
const SCREENSHOT = option('screenshot', '');
const SCREENSHOT_3D = option('screenshot-3d', '');
const VIEWPORT = {width: 900, height: 700};
const STEP_TIMEOUT = 60000;

// A small pyramid: a 512-unit window at explorer zooms 7 to 9 (21 tiles),
// and its elevation tiles at zooms 7 and 8. It lies beyond 65536 units of
// the origin, so its archive's grid offset is 2, not the smallest, 1: the
// page must take it from the metadata.
const WINDOW = {xmin: 70144, ymin: -512, width: 512};
const ZOOM_OFFSET = 2;
const CENTRE = `${WINDOW.xmin + WINDOW.width / 2}/${WINDOW.ymin + WINDOW.width / 2}`;
const ZOOMS = [7, 9];
const DEM_ZOOMS = [7, 8];
const PALETTE = 4;
const SPIRAL = 'lin';

// ---- helpers ----

// ---- what the page shows ----

async function waitForReady(page) {
  await page.waitForFunction(() => window.terragramSite && window.terragramSite.ready, {timeout: STEP_TIMEOUT});
}

// Every tile of the layer has been read (drawn, or empty outside the
// window), and the tiles of the zoom before have gone.
async function waitForTiles(page) {
  await page.waitForFunction(() => {
    const s = window.terragramSite;
    const tiles = [...document.querySelectorAll('canvas.leaflet-tile')];
    return s && !s.layer.isLoading() && tiles.length > 0 && tiles.every((c) => c.dataset.state) &&
        new Set(tiles.map((c) => c.dataset.tile.split('/')[0])).size === 1 &&
        !document.querySelector('.leaflet-zoom-anim');
  }, {timeout: STEP_TIMEOUT});
}

function view(page) {
  return page.evaluate(() => {
    const m = window.terragramSite.map;
    const c = m.getCenter();
    return {zoom: m.getZoom(), x: c.lat, y: c.lng, hash: location.hash};
  });
}

// The tiles on screen: tile z/x/y, its state and its pixels (RGBA, base64).
function shownTiles(page) {
  return page.evaluate(() => [...document.querySelectorAll('canvas.leaflet-tile')].map((c) => {
    const [z, x, y] = c.dataset.tile.split('/').map(Number);
    const pixels = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let text = '';
    for (let i = 0; i < pixels.length; i += 8192) text += String.fromCharCode(...pixels.subarray(i, i + 8192));
    return {z, x, y, state: c.dataset.state, width: c.width, height: c.height, rgba: btoa(text)};
  }));
}

function tileMeetsWindow(z, x, y) {
  const t = V.tileWindow(z, x, y);
  return t.xmin < WINDOW.xmin + WINDOW.width && t.xmin + t.width > WINDOW.xmin &&
      t.ymin < WINDOW.ymin + WINDOW.width && t.ymin + t.width > WINDOW.ymin;
}

// Each shown tile is the explorer's tile for the same z/x/y, pixel for
// pixel; tiles outside the window are empty. Returns how many were compared.
async function assertTilesAreTheExplorers(page, explorer, cache, nativeZoom) {
  const tiles = await shownTiles(page);
  let compared = 0;
  for (const t of tiles) {
    const what = `tile ${t.z}/${t.x}/${t.y}`;
    assert.equal(t.z, nativeZoom, `${what}: drawn from the archive's zoom ${nativeZoom}`);
    if (!tileMeetsWindow(t.z, t.x, t.y)) {
      assert.equal(t.state, 'empty', `${what} lies outside the window`);
      continue;
    }
    assert.equal(t.state, 'loaded', what);
    const key = `${t.z}/${t.x}/${t.y}`;
    if (!cache.has(key)) {
      const res = await get(`${explorer}tiles/${PALETTE}/${SPIRAL}/${key}.png`);
      assert.equal(res.status, 200, `explorer ${what}`);
      cache.set(key, decodeIndexedPng(res.body));
    }
    const png = cache.get(key);
    const palette = fullPalette(png);
    const rgba = Buffer.from(t.rgba, 'base64');
    assert.equal(t.width, png.width, `${what}: width`);
    assert.equal(rgba.length, png.width * png.height * 4, `${what}: size`);
    // Only the window's part of a tile is shown.
    const inside = V.windowInTile(t.z, t.x, t.y, V.windowSquare(WINDOW));
    for (let i = 0; i < png.indices.length; ++i) {
      const column = i % png.width;
      const row = Math.floor(i / png.width);
      if (column < inside.left || column >= inside.right || row < inside.top || row >= inside.bottom) {
        if (rgba[4 * i + 3] !== 0) assert.fail(`${what}: pixel ${column}, ${row} lies outside the window but shows`);
        continue;
      }
      const p = 3 * png.indices[i];
      if (rgba[4 * i] !== palette[p] || rgba[4 * i + 1] !== palette[p + 1] || rgba[4 * i + 2] !== palette[p + 2] ||
          rgba[4 * i + 3] !== 255) {
        assert.fail(`${what}: pixel ${i % png.width}, ${Math.floor(i / png.width)} shows ` +
            `${[...rgba.subarray(4 * i, 4 * i + 4)]}, the explorer's is index ${png.indices[i]}`);
      }
    }
    ++compared;
  }
  return compared;
}

async function brokenImages(page) {
  return page.evaluate(() => [...document.images].filter((i) => !i.complete || i.naturalWidth === 0)
      .map((i) => i.src));
}

async function waitFor3d(page) {
  await waitFor3dIdle(page, 'terragramSite', STEP_TIMEOUT);
}

test('a static site under nginx in a real browser', {timeout: 480000}, async (t) => {
  assert.ok(EXPORT && EXPLORE, 'usage: --export PATH --explore PATH');
  assert.ok(fs.existsSync(CHROMIUM), `no browser at ${CHROMIUM} (scripts/setup-tests.sh installs Debian's chromium)`);
  assert.ok(fs.existsSync(NGINX), `no nginx at ${NGINX} (scripts/setup-tests.sh installs Debian's nginx-light)`);
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'terragram-site-'));
  let nginx = null;
  let explore = null;
  let browser = null;
  t.after(async () => {
    if (browser) await browser.close().catch(() => {});
    if (nginx) await stopChild(nginx.child, 'SIGQUIT');
    if (explore) await stopChild(explore.child);
    fs.rmSync(scratch, {recursive: true, force: true});
  });

  const tilesArchive = path.join(scratch, 'tiles.pmtiles');
  const demArchive = path.join(scratch, 'dem.pmtiles');
  // Two sites under one server: with relief, and the archive alone.
  const www = path.join(scratch, 'www');
  const site = path.join(www, 'relief');
  const plain = path.join(www, 'plain');
  fs.mkdirSync(www);
  const w = [String(WINDOW.xmin), String(WINDOW.ymin), String(WINDOW.width)];
  await run(EXPORT, ['pyramid', tilesArchive, ...w, '--zooms', ZOOMS.join('-'), '--palette', String(PALETTE),
    '--spiral', SPIRAL, '--threads', '2']);
  await run(EXPORT, ['pyramid', demArchive, ...w, '--zooms', DEM_ZOOMS.join('-'), '--dem', '--spiral', SPIRAL,
    '--threads', '2']);
  await run(EXPORT, ['site', site, tilesArchive, demArchive]);
  await run(EXPORT, ['site', plain, tilesArchive]);
  assert.ok(fs.readFileSync(path.join(site, 'tiles.pmtiles')).equals(fs.readFileSync(tilesArchive)),
      'the site holds a copy of the archive');

  const nginxDir = path.join(scratch, 'nginx');
  fs.mkdirSync(nginxDir);
  nginx = await startNginx(NGINX, nginxDir, www);
  const base = `${nginx.url}relief/`;
  explore = await startExplore(EXPLORE);
  assert.match(explore.url, /^http:\/\/127\.0\.0\.1:\d+\/$/);

  await t.test('the stock types serve every file of the site as what it is', async () => {
    // Browsers refuse a module, or a module worker, of any other type.
    for (const [file, type] of [['maplibre/maplibre-gl.js', /javascript/], ['maplibre/maplibre-gl-worker.js', /javascript/],
      ['viewer-core.js', /javascript/], ['index.html', /^text\/html/], ['site.json', /^application\/json/],
      ['maplibre/maplibre-gl.css', /^text\/css/]]) {
      const res = await get(`${base}${file}`);
      assert.equal(res.status, 200, file);
      assert.match(res.headers['content-type'], type, file);
    }
  });

  await t.test('nginx answers range requests, which the reader needs', async () => {
    const res = await get(`${base}tiles.pmtiles`, {Range: 'bytes=0-126'});
    assert.equal(res.status, 206);
    assert.equal(res.body.length, 127);
    assert.ok(res.body.equals(fs.readFileSync(tilesArchive).subarray(0, 127)));
  });

  browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir: path.join(scratch, 'profile'),
    args: BROWSER_ARGS,
    defaultViewport: VIEWPORT,
  });
  const problems = [];
  const watch = (page) => {
    page.on('console', (message) => {
      if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
    });
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    page.on('requestfailed', (req) => {
      // MapLibre cancels the archive reads of tiles that leave the 3D view.
      const cancelled = req.failure().errorText === 'net::ERR_ABORTED' && /\.pmtiles$/.test(req.url());
      if (!cancelled) problems.push(`request failed: ${req.url()} ${req.failure().errorText}`);
    });
    page.on('request', (req) => {
      if (!req.url().startsWith(nginx.url) && !req.url().startsWith('data:') && !req.url().startsWith('blob:')) {
        problems.push(`request beyond the site: ${req.url()}`);
      }
    });
    page.on('response', (res) => {
      if (res.status() >= 400) problems.push(`HTTP ${res.status()}: ${res.url()}`);
    });
    return page;
  };
  const noProblems = (when) => assert.deepEqual(problems, [], `problems ${when}`);
  const page = watch(await browser.newPage());
  const explorerTiles = new Map();

  await t.test('the page shows the explorer\'s tiles and what the archive holds', async () => {
    await page.goto(`${base}index.html`, {waitUntil: 'load'});
    await waitForReady(page);
    await waitForTiles(page);
    const v = await view(page);
    assert.ok(v.zoom >= ZOOMS[0] && v.zoom <= ZOOMS[1], `home zoom ${v.zoom} within the archive's`);
    assert.ok(await assertTilesAreTheExplorers(page, explore.url, explorerTiles, v.zoom) > 0, 'tiles compared');
    const info = await page.$eval('#archive-info', (e) => e.textContent);
    for (const text of [`x ${WINDOW.xmin}, y ${WINDOW.ymin}, width ${WINDOW.width}`,
      `${ZOOMS[0]} to ${ZOOMS[1]} (archive ${ZOOMS[0] + ZOOM_OFFSET} to ${ZOOMS[1] + ZOOM_OFFSET}, offset ${ZOOM_OFFSET})`,
      `${PALETTE} `, 'linear', '21 of 256',
      'elevation tiles']) {
      assert.ok(info.includes(text), `the panel says ${text}: ${info}`);
    }
    assert.equal(await page.$eval('#legend', (c) => c.dataset.shows), String(PALETTE));
    // The legend's end bands: their labels and colours, and the share of
    // the window (all in view) that the explorer's tiles give each end.
    await page.waitForFunction(() => document.getElementById('legend-section').dataset.counted, {timeout: STEP_TIMEOUT});
    const bands = await page.$$eval('.legend-end', (items) => items.map((b) => ({id: b.id,
      label: b.querySelector('.legend-end-label').textContent, share: b.querySelector('.legend-share').textContent,
      colour: getComputedStyle(b.querySelector('.legend-swatch')).backgroundColor})));
    const colours = V.palette(PALETTE);
    const counts = {high: 0, low: 0, all: 0};
    for (const [key, png] of explorerTiles) {
      const [z, x, y] = key.split('/').map(Number);
      if (z !== v.zoom || !tileMeetsWindow(z, x, y)) continue;
      for (const index of png.indices) {
        ++counts.all;
        if (index === 255) ++counts.high;
        if (index === 0) ++counts.low;
      }
    }
    assert.ok(counts.high > 0.05 * counts.all, 'the window has clipped highs to show');
    for (const [band, id, label, index] of [[bands[0], 'legend-high', '≥ 255', 255], [bands[1], 'legend-low', '≤ 0', 0]]) {
      assert.deepEqual([band.id, band.label], [id, label]);
      assert.equal(band.colour, `rgb(${colours[index].join(', ')})`, `${id} shows index ${index}'s colour`);
      const want = (100 * counts[index === 255 ? 'high' : 'low']) / counts.all;
      const m = /^(\d+)% of the view$/.exec(band.share);
      assert.ok(m, `${id}: a share, ${band.share}`);
      assert.ok(Math.abs(Number(m[1]) - want) <= 3, `${id}: ${band.share}, the explorer's tiles give ${want.toFixed(1)}%`);
    }
    assert.match(await page.$eval('#scale', (e) => e.textContent), /^\d+ units$/);
    if (SCREENSHOT) await page.screenshot({path: SCREENSHOT});
    noProblems('on loading');
  });

  await t.test('pan and zoom show the explorer\'s tiles', async () => {
    const before = await view(page);
    await page.focus('#map');
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction((h) => location.hash !== h, {timeout: STEP_TIMEOUT}, before.hash);
    await waitForTiles(page);
    const panned = await view(page);
    assert.ok(panned.y > before.y, `panned right: y ${before.y} -> ${panned.y}`);
    assert.equal(panned.zoom, before.zoom);
    const zoomTo = before.zoom < ZOOMS[1] ? before.zoom + 1 : before.zoom - 1;
    await page.keyboard.press(zoomTo > before.zoom ? '=' : '-');
    await page.waitForFunction((z) => window.terragramSite.map.getZoom() === z, {timeout: STEP_TIMEOUT}, zoomTo);
    await waitForTiles(page);
    assert.ok(await assertTilesAreTheExplorers(page, explore.url, explorerTiles, zoomTo) > 0, 'tiles compared');
    // The cursor's coordinates follow the mouse.
    const box = await page.$eval('#map', (e) => {
      const r = e.getBoundingClientRect();
      return {x: r.left + r.width / 2, y: r.top + r.height / 2};
    });
    await page.mouse.move(box.x, box.y);
    assert.match(await page.$eval('#cursor-position', (e) => e.textContent), /^x -?\d+(\.\d+)?, y -?\d+(\.\d+)?$/);
    noProblems('panning and zooming');
  });

  await t.test('the permalink restores the view in a fresh page', async () => {
    const shown = await view(page);
    const fresh = watch(await browser.newPage());
    await fresh.goto(`${base}index.html${shown.hash}`, {waitUntil: 'load'});
    await waitForReady(fresh);
    await waitForTiles(fresh);
    const restored = await view(fresh);
    assert.equal(restored.zoom, shown.zoom);
    const pixel = V.unitsPerPixel(shown.zoom);
    assert.ok(Math.abs(restored.x - shown.x) <= pixel && Math.abs(restored.y - shown.y) <= pixel,
        `centre ${restored.x}, ${restored.y} vs ${shown.x}, ${shown.y}`);
    assert.equal(restored.hash, shown.hash);
    await fresh.close();
    noProblems('restoring a permalink');
  });

  await t.test('past the deepest zoom the deepest tiles are enlarged, nothing broken', async () => {
    const deep = `#${ZOOMS[1] + 2}/${CENTRE}/${PALETTE}/${SPIRAL}`;
    await page.evaluate((h) => { location.hash = h; }, deep);
    await page.waitForFunction((z) => window.terragramSite.map.getZoom() === z, {timeout: STEP_TIMEOUT}, ZOOMS[1] + 2);
    await waitForTiles(page);
    assert.ok(await assertTilesAreTheExplorers(page, explore.url, explorerTiles, ZOOMS[1]) > 0, 'tiles compared');
    assert.ok((await page.$eval('#notices', (e) => e.textContent)).includes(`deepest zoom is ${ZOOMS[1]}`));
    // Zooming in further stops at the map's limit.
    for (let i = 0; i < 5; ++i) await page.keyboard.press('=');
    await waitForTiles(page);
    const v = await view(page);
    assert.ok(v.zoom <= ZOOMS[1] + 3, `zoom ${v.zoom} within the map's limit`);
    // An address past the limit is brought back within it.
    await page.evaluate((h) => { location.hash = h; }, `#20/${CENTRE}/${PALETTE}/${SPIRAL}`);
    await page.waitForFunction(() => !location.hash.startsWith('#20/'), {timeout: STEP_TIMEOUT});
    await waitForTiles(page);
    assert.ok((await view(page)).zoom <= ZOOMS[1] + 3);
    assert.deepEqual(await brokenImages(page), []);
    noProblems('past the deepest zoom');
  });

  await t.test('the 3D view over the elevation archive loads', async () => {
    await page.click('#toggle-3d');
    await waitFor3d(page);
    // The terrain under the camera lies within the heights of the
    // elevation tile there, in the page's metres per plane unit.
    const terrain = await page.evaluate(async (demZoom) => {
      const s = window.terragramSite;
      const m = s.map3d;
      const V = window.TerragramView;
      const c = s.view();
      const w = V.tileUnits(demZoom);
      const t = s.archiveTile(demZoom, Math.floor(c.y / w), Math.floor(c.x / w));
      const tile = await s.demArchive.getZxy(t.z, t.x, t.y);
      const bitmap = await createImageBitmap(new Blob([tile.data], {type: 'image/png'}),
          {colorSpaceConversion: 'none', premultiplyAlpha: 'none'});
      const canvas = document.createElement('canvas');
      canvas.width = bitmap.width;
      canvas.height = bitmap.height;
      const context = canvas.getContext('2d');
      context.drawImage(bitmap, 0, 0);
      const d = context.getImageData(0, 0, canvas.width, canvas.height).data;
      let low = Infinity;
      let high = -Infinity;
      for (let i = 0; i < d.length; i += 4) {
        const h = V.terrariumHeight(d[i], d[i + 1], d[i + 2]);
        low = Math.min(low, h);
        high = Math.max(high, h);
      }
      const scale = V.metresPerUnit(s.state.K) * s.state.exaggeration;
      return {height: m.queryTerrainElevation(m.getCenter()), low: low * scale, high: high * scale};
    }, DEM_ZOOMS[1]);
    assert.ok(Number.isFinite(terrain.height) && terrain.height >= terrain.low - 1 && terrain.height <= terrain.high + 1,
        `the terrain under the camera is ${terrain.height} m, the elevation tile's heights ${terrain.low} to ${terrain.high}`);
    const hash = (await view(page)).hash;
    assert.match(hash, /\/3d\//, 'the permalink says 3D');
    const opened = V.parseHash(hash);
    assert.equal(opened.three.pitch, 60, 'the 3D view opens tilted');
    assert.equal(opened.three.exaggeration, V.openingExaggeration(opened.zoom), 'at the exaggeration that suits its zoom');
    assert.equal(await page.evaluate(() => window.terragramSite.map3d.getPitch()), 60);
    // Outside the window, the background covers what the tiles hold.
    assert.equal(await page.evaluate(() => window.terragramSite.map3d.getLayer('outside').type), 'fill');
    if (SCREENSHOT_3D) await page.screenshot({path: SCREENSHOT_3D});
    const fresh = watch(await browser.newPage());
    await fresh.goto(`${base}index.html${hash}`, {waitUntil: 'load'});
    await waitForReady(fresh);
    await waitFor3d(fresh);
    await fresh.close();
    noProblems('in 3D');
  });

  await t.test('an elevation archive that fails to read gives a notice over the map; back in 2D it goes', async () => {
    const failing = await browser.newPage();
    const errors = [];
    failing.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
    let broken = false;
    await failing.setRequestInterception(true);
    failing.on('request', (request) => {
      if (broken && /\/dem\.pmtiles$/.test(request.url())) {
        request.respond({status: 500, contentType: 'text/plain', body: 'broken\n'});
      } else {
        request.continue();
      }
    });
    try {
      await failing.goto(`${base}index.html`, {waitUntil: 'load'});
      await waitForReady(failing);
      // The page has read the archive's header: its tiles are what fail.
      broken = true;
      await failing.click('#toggle-3d');
      const notice = await failing.waitForFunction(() => {
        const item = document.querySelector('#notices [data-key="3d"] span');
        return item && item.textContent;
      }, {timeout: STEP_TIMEOUT});
      assert.match(await notice.jsonValue(), /^The 3D view failed: ./);
      assert.ok(errors.some((text) => text.startsWith('3D view:')), `and a console line: ${errors.join('\n')}`);
      await failing.click('#toggle-3d');
      await failing.waitForFunction(() => !window.terragramSite.map3d &&
          !document.querySelector('#notices [data-key="3d"]'), {timeout: STEP_TIMEOUT});
    } finally {
      // A 3D view left running would slow every later step.
      await failing.close();
    }
  });

  await t.test('without relief: the map alone, no 3D and no MapLibre', async () => {
    const requested = [];
    const alone = watch(await browser.newPage());
    alone.on('request', (req) => requested.push(req.url()));
    await alone.goto(`${nginx.url}plain/index.html`, {waitUntil: 'load'});
    await waitForReady(alone);
    await waitForTiles(alone);
    assert.ok(await assertTilesAreTheExplorers(alone, explore.url, explorerTiles, (await view(alone)).zoom) > 0);
    assert.deepEqual(await alone.evaluate(() => [document.getElementById('toggle-3d').hidden,
      document.getElementById('relief').hidden]), [true, true]);
    assert.deepEqual(requested.filter((u) => /maplibre|dem\.pmtiles/.test(u)), []);
    await alone.close();
    noProblems('without relief');
  });

  // The page's message when it cannot read its files, and the command it
  // offers, if any.
  async function servingMessage(url) {
    const p = await browser.newPage();
    try {
      await p.goto(url, {waitUntil: 'load'});
      await p.waitForFunction(() => document.getElementById('status').dataset.problem, {timeout: STEP_TIMEOUT});
      return await p.evaluate(() => ({
        text: document.getElementById('status').textContent,
        command: document.getElementById('status-command').hidden ? null :
          document.querySelector('#status-command code').textContent,
        map: Boolean(window.terragramSite && window.terragramSite.ready),
        sections: [document.getElementById('archive-section').hidden, document.getElementById('legend-section').hidden],
      }));
    } finally {
      await p.close();
    }
  }

  await t.test('opened from the disk, the page says to serve the folder; the command it gives works', async () => {
    const shown = await servingMessage(`file://${site}/index.html`);
    assert.equal(shown.map, false);
    assert.deepEqual(shown.sections, [true, true], 'no empty description of the archive, nor legend');
    assert.match(shown.text, /^This map cannot be shown\. This page was opened as a file \(file:\/\/\)/);
    assert.ok(shown.text.includes(`open http://127.0.0.1:${V.SERVE_PORT}/`), shown.text);
    assert.ok(shown.command && V.shellWords(shown.command)[1] === site, `the command serves this folder: ${shown.command}`);
    // The command as given, on a free port instead of the usual one.
    const port = await freePort();
    const command = shown.command.replace(`127.0.0.1:${V.SERVE_PORT};`, `127.0.0.1:${port};`);
    assert.notEqual(command, shown.command);
    const served = spawn('bash', ['-c', command], {detached: true, stdio: ['ignore', 'ignore', 'pipe']});
    let stderr = '';
    served.stderr.on('data', (d) => { stderr += d; });
    try {
      const url = `http://127.0.0.1:${port}/`;
      let answered = false;
      for (let attempt = 0; attempt < 100 && !answered && served.exitCode === null; ++attempt) {
        answered = await get(url).then(() => true, () => false);
        if (!answered) await new Promise((r) => setTimeout(r, 100));
      }
      assert.ok(answered, `the command serves ${url}; stderr:\n${stderr}`);
      const p = await browser.newPage();
      const errors = [];
      p.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
      p.on('response', (res) => { if (res.status() >= 400) errors.push(`HTTP ${res.status()}: ${res.url()}`); });
      await p.goto(`${url}index.html`, {waitUntil: 'load'});
      await waitForReady(p);
      await waitForTiles(p);
      await p.close();
      assert.deepEqual(errors, [], 'the page works through the command it gave');
    } finally {
      process.kill(-served.pid, 'SIGQUIT');
      await stopChild(served, 'SIGKILL');
    }
  });

  await t.test('served without range requests, the page says so and how to serve it', async () => {
    const port = await freePort();
    const python = spawn(PYTHON, ['-m', 'http.server', String(port), '--bind', '127.0.0.1', '--directory', site],
        {stdio: ['ignore', 'ignore', 'ignore']});
    try {
      const url = `http://127.0.0.1:${port}/`;
      let answered = false;
      for (let attempt = 0; attempt < 100 && !answered && python.exitCode === null; ++attempt) {
        answered = await get(url).then(() => true, () => false);
        if (!answered) await new Promise((r) => setTimeout(r, 100));
      }
      assert.ok(answered, `${PYTHON} -m http.server answers`);
      const ranged = await get(`${url}tiles.pmtiles`, {Range: 'bytes=0-15'});
      assert.equal(ranged.status, 200, 'this server ignores ranges');
      const shown = await servingMessage(`${url}index.html`);
      assert.equal(shown.map, false);
      assert.match(shown.text, /whole of tiles\.pmtiles .* does not answer range requests/);
      assert.ok(shown.text.includes('not python3 -m http.server'), shown.text);
      assert.ok(shown.command && shown.command.includes('nginx'), 'with a command that serves the folder');
    } finally {
      await stopChild(python);
    }
  });

  await t.test('a missing archive is named', async () => {
    for (const [name, folder] of [['dem.pmtiles', 'no-dem'], ['tiles.pmtiles', 'no-tiles']]) {
      await run(EXPORT, ['site', path.join(www, folder), tilesArchive, demArchive]);
      fs.rmSync(path.join(www, folder, name));
      const shown = await servingMessage(`${nginx.url}${folder}/index.html`);
      assert.equal(shown.map, false);
      assert.ok(shown.text.includes(`${name} is missing on the server (HTTP 404)`), shown.text);
      assert.equal(shown.command, null, 'serving otherwise is no fix');
    }
  });

  await browser.close();
  browser = null;
  assert.equal(await stopChild(nginx.child, 'SIGQUIT'), 0, 'nginx stops cleanly');
  nginx = null;
});
