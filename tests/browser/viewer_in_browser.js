// Drives the explorer's viewer page in headless Chromium against a real
// terragram-explore, and checks what the page shows and offers against the
// real terragram.
//
//   node viewer_in_browser.js --explore PATH --terragram PATH
//        [--chromium PATH] [--screenshot FILE] [--screenshot-3d FILE] [--shots DIR]
//
// A missing browser or missing node modules are failures, never skips.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {decodeIndexedPng} = require('./png.js');
const V = require('../../web/viewer-core.js');
const {loadPuppeteer, option, BROWSER_ARGS, get, run, startExplore: startServer, stopChild, waitFor3dIdle} =
    require('./browser_harness.js');

const puppeteer = loadPuppeteer('viewer_in_browser');

const EXPLORE = option('explore');
const TERRAGRAM = option('terragram');
const CHROMIUM = option('chromium', process.env.CHROMIUM || '/usr/bin/chromium');
const SCREENSHOT = option('screenshot', '');
const SCREENSHOT_3D = option('screenshot-3d', '');
// A folder for the pictures of the hillshade and 3D measures.
const SHOTS = option('shots', '');
const MAX_SIZE = 2048;
const VIEWPORT = {width: 1200, height: 800};
const STEP_TIMEOUT = 30000;

// ---- helpers ----

// The map command's PNG for a window, written to standard output.
async function terragramMap(type, spiral, xmin, ymin, width, size) {
  const words = V.mapCommandWords(type, spiral).join(' ');
  const png = await run(TERRAGRAM, [`${words} - ${xmin} ${ymin} ${width} ${size}`]);
  return decodeIndexedPng(png);
}

function assertSameImage(actual, expected, what) {
  assert.equal(actual.width, expected.width, `${what}: width`);
  assert.equal(actual.height, expected.height, `${what}: height`);
  assert.ok(actual.palette.equals(expected.palette), `${what}: palettes differ`);
  const at = actual.indices.findIndex((v, i) => v !== expected.indices[i]);
  assert.equal(at, -1, `${what}: first differing pixel at row ${Math.floor(at / actual.width)},` +
      ` column ${at % actual.width}`);
}

function distinctValues(array) {
  return new Set(array).size;
}

function startExplore() {
  return startServer(EXPLORE, ['--max-size', String(MAX_SIZE)]);
}

function stopExplore(child) {
  return stopChild(child, 'SIGTERM');
}

// ---- what the page shows ----

const page$ = {
  hash: (page) => page.evaluate(() => location.hash),
  view: (page) => page.evaluate(() => {
    const m = window.terragramViewer.map;
    const c = m.getCenter();
    const box = m.getContainer().getBoundingClientRect();
    return {zoom: m.getZoom(), x: c.lat, y: c.lng, width: box.width, height: box.height,
      left: box.left, top: box.top};
  }),
  // Loaded tiles at the map's current zoom: {z, x, y, palette, spiral, src}
  tiles: (page) => page.evaluate(() => {
    const zoom = window.terragramViewer.map.getZoom();
    return [...document.querySelectorAll('img.leaflet-tile-loaded')].map((img) => {
      const m = /\/tiles\/(\d+)\/(log|lin)\/(\d+)\/(-?\d+)\/(-?\d+)\.png$/.exec(img.src);
      const r = img.getBoundingClientRect();
      return m && {palette: Number(m[1]), spiral: m[2], z: Number(m[3]), x: Number(m[4]), y: Number(m[5]),
        src: img.src, left: r.left, top: r.top, width: r.width};
    }).filter((t) => t && t.z === zoom);
  }),
};

async function waitForTiles(page) {
  await page.waitForFunction(() => {
    const v = window.terragramViewer;
    return v && !v.layer.isLoading() && document.querySelectorAll('img.leaflet-tile-loaded').length > 0 &&
        !document.querySelector('.leaflet-zoom-anim');
  }, {timeout: STEP_TIMEOUT});
}

async function waitForHashChange(page, before) {
  await page.waitForFunction((h) => location.hash !== h, {timeout: STEP_TIMEOUT}, before);
  await waitForTiles(page);
  return V.parseHash(await page$.hash(page));
}

// The tiles that cover the visible part of the plane at a view.
function expectedTiles(view) {
  const w = V.tileUnits(view.zoom);
  const upp = V.unitsPerPixel(view.zoom);
  const range = (centre, pixels) => {
    const first = Math.floor((centre - (pixels / 2) * upp) / w);
    const last = Math.ceil((centre + (pixels / 2) * upp) / w) - 1;
    return [first, last];
  };
  const [x0, x1] = range(view.y, view.width);
  const [y0, y1] = range(view.x, view.height);
  const keys = [];
  for (let x = x0; x <= x1; ++x) for (let y = y0; y <= y1; ++y) keys.push(`${x}/${y}`);
  return keys.sort();
}

// The text of a notice over the map, '' when there is none.
function noticeText(page, key) {
  return page.evaluate((k) => {
    const item = document.querySelector(`#notices [data-key="${k}"] span`);
    return item ? item.textContent : '';
  }, key);
}

async function waitForNotice(page, key) {
  await page.waitForFunction((k) => document.querySelector(`#notices [data-key="${k}"]`), {timeout: STEP_TIMEOUT}, key);
  return noticeText(page, key);
}

// The 3D view has drawn every tile it wants.
async function waitFor3d(page) {
  await waitFor3dIdle(page, 'terragramViewer', STEP_TIMEOUT);
}

// The rectangle an element takes on screen, for a screenshot of it.
function clipOf(page, selector) {
  return page.$eval(selector, (e) => {
    const r = e.getBoundingClientRect();
    return {x: r.left, y: r.top, width: r.width, height: r.height};
  });
}

// Grey values on a 96 x 64 grid of points of what an element shows on
// screen (point samples, not averages: a noisy palette would average out),
// and how many distinct colours the picture holds.
async function picture(page, selector) {
  const shot = await page.screenshot({encoding: 'base64', clip: await page.$eval(selector, (e) => {
    const r = e.getBoundingClientRect();
    return {x: r.left, y: r.top, width: r.width, height: r.height};
  })});
  return page.evaluate(async (data) => {
    const img = new Image();
    img.src = `data:image/png;base64,${data}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(img, 0, 0);
    const full = context.getImageData(0, 0, canvas.width, canvas.height).data;
    const colours = new Set();
    for (let i = 0; i < full.length; i += 4 * 7) colours.add((full[i] << 16) | (full[i + 1] << 8) | full[i + 2]);
    const grey = [];
    for (let r = 0; r < 64; ++r) {
      for (let c = 0; c < 96; ++c) {
        const i = 4 * (Math.floor(((r + 0.5) / 64) * canvas.height) * canvas.width +
            Math.floor(((c + 0.5) / 96) * canvas.width));
        grey.push(Math.round((full[i] + full[i + 1] + full[i + 2]) / 3));
      }
    }
    return {colours: colours.size, grey};
  }, shot);
}

// The mean absolute difference of two thumbnails, 0 to 255.
function difference(a, b) {
  return a.grey.reduce((sum, v, i) => sum + Math.abs(v - b.grey[i]), 0) / a.grey.length;
}

const tileKeys = (tiles) => [...new Set(tiles.map((t) => `${t.x}/${t.y}`))].sort();

function assertNear(actual, expected, tolerance, what) {
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual}, expected ${expected} ± ${tolerance}`);
}

// ---- the session ----

test('the viewer in a real browser', {timeout: 480000}, async (t) => {
  assert.ok(EXPLORE && TERRAGRAM, 'usage: --explore PATH --terragram PATH');
  assert.ok(fs.existsSync(CHROMIUM), `no browser at ${CHROMIUM} (scripts/setup-tests.sh installs Debian's chromium)`);
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'terragram-viewer-'));
  const server = await startExplore();
  let browser;
  const problems = [];
  const tileRequests = [];
  t.after(async () => {
    if (browser) await browser.close().catch(() => {});
    if (server.child.exitCode === null) server.child.kill('SIGKILL');
    fs.rmSync(scratch, {recursive: true, force: true});
  });

  assert.match(server.url, /^http:\/\/127\.0\.0\.1:\d+\/$/, 'the first line is the loopback address');
  browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir: path.join(scratch, 'profile'),
    args: BROWSER_ARGS,
    defaultViewport: VIEWPORT,
  });
  await browser.defaultBrowserContext().overridePermissions(server.url.replace(/\/$/, ''),
      ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write']);
  const page = await browser.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('requestfailed', (request) => {
    // Leaflet and MapLibre cancel the tiles (palette or elevation) that scroll
    // or zoom out of view before they arrive; that is no fault.
    const cancelled = request.failure().errorText === 'net::ERR_ABORTED' && /\/(tiles|dem)\//.test(request.url());
    if (!cancelled) problems.push(`request failed: ${request.url()} ${request.failure().errorText}`);
  });
  page.on('response', (response) => {
    if (response.status() >= 400) problems.push(`HTTP ${response.status()}: ${response.url()}`);
    if (/\/tiles\//.test(response.url())) tileRequests.push(response.url());
  });
  const noProblems = (when) => assert.deepEqual(problems, [], `problems ${when}`);
  const config = JSON.parse((await get(`${server.url}config.json`)).body);
  // What the page is told about optional routes is what the server answers.
  assert.equal(config.elevation, (await get(`${server.url}dem/log/0/0/0.png`)).status === 200, 'elevation');
  assert.equal(config.heights, (await get(`${server.url}heights.png?xmin=0&ymin=0&width=1&size=1`)).status === 200,
      'heights');

  await t.test('the page loads on the sample window, with no error and every tile', async () => {
    await page.goto(server.url, {waitUntil: 'load', timeout: STEP_TIMEOUT});
    await waitForTiles(page);
    const hash = V.parseHash(await page$.hash(page));
    assert.ok(hash, `a permalink in the fragment: ${await page$.hash(page)}`);
    const view = await page$.view(page);
    // The whole 4000-unit sample window fits at the largest such zoom.
    const fitZoom = Math.floor(8 + Math.log2(Math.min(view.width, view.height) / 4000));
    assert.deepEqual(hash, {zoom: fitZoom, x: 0, y: 0, palette: 1, spiral: 'log'});
    const tiles = await page$.tiles(page);
    assert.deepEqual(tileKeys(tiles), expectedTiles(view), 'tiles cover exactly the view');
    assert.ok(tiles.some((tile) => tile.x < 0) && tiles.some((tile) => tile.y < 0), 'negative tile indices');
    assert.ok(tiles.every((tile) => tile.palette === 1 && tile.spiral === 'log'));
    noProblems('after loading');
    if (SCREENSHOT) {
      // With the cursor on the map, so that the picture shows its readout.
      await page.mouse.move(view.left + view.width * 0.62, view.top + view.height * 0.4);
      await page.screenshot({path: SCREENSHOT});
    }
  });

  await t.test('a tile shows the server\'s pixels, which are the map command\'s for its window', async () => {
    const view = await page$.view(page);
    const tile = (await page$.tiles(page)).find((candidate) => candidate.x === -1 && candidate.y === -1);
    assert.ok(tile, 'tile -1/-1 is on screen');
    const served = decodeIndexedPng((await get(tile.src)).body);
    const window = V.tileWindow(view.zoom, tile.x, tile.y);
    assertSameImage(served, await terragramMap(1, 'log', window.xmin, window.ymin, window.width, 256),
        `tile ${tile.src}`);
    assert.ok(distinctValues(served.indices) > 8, 'the tile shows terrain, not a flat colour');
    const shown = await page.evaluate((src) => {
      const img = [...document.querySelectorAll('img.leaflet-tile-loaded')].find((i) => i.src === src);
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const context = canvas.getContext('2d');
      context.drawImage(img, 0, 0);
      return Array.from(context.getImageData(0, 0, canvas.width, canvas.height).data);
    }, tile.src);
    assert.equal(shown.length, 256 * 256 * 4);
    for (let i = 0; i < served.indices.length; ++i) {
      const c = 3 * served.indices[i];
      const expected = [served.palette[c], served.palette[c + 1], served.palette[c + 2], 255];
      assert.deepEqual(shown.slice(4 * i, 4 * i + 4), expected, `pixel ${i} as the browser decoded it`);
    }
  });

  await t.test('the cursor readout and scale bar speak the map command\'s coordinates', async () => {
    const view = await page$.view(page);
    const upp = V.unitsPerPixel(view.zoom);
    const tile = (await page$.tiles(page)).find((candidate) => candidate.x === 0 && candidate.y === -1);
    const window = V.tileWindow(view.zoom, tile.x, tile.y);
    const readout = async (left, top) => {
      await page.mouse.move(left, top);
      const text = await page.$eval('#cursor-position', (e) => e.textContent);
      const m = /^x (-?[\d.]+), y (-?[\d.]+)$/.exec(text);
      assert.ok(m, `position readout: ${text}`);
      return {x: Number(m[1]), y: Number(m[2])};
    };
    // Rows (x) run down the screen, columns (y) to the right.
    const corner = await readout(tile.left + 0.5, tile.top + 0.5);
    assertNear(corner.x, window.xmin, upp, 'x at the tile\'s top left corner');
    assertNear(corner.y, window.ymin, upp, 'y at the tile\'s top left corner');
    const inside = await readout(tile.left + 100.5, tile.top + 40.5);
    assertNear(inside.x, window.xmin + 40 * upp, upp, 'x 40 pixels down');
    assertNear(inside.y, window.ymin + 100 * upp, upp, 'y 100 pixels right');
    const scale = await page.$eval('#scale', (box) => ({
      units: Number(box.dataset.units), pixels: box.querySelector('.plane-scale-bar').getBoundingClientRect().width,
      text: box.textContent}));
    assertNear(scale.units / upp, scale.pixels, 1.5, 'scale bar length in pixels');
    assert.match(scale.text, new RegExp(`^${scale.units} units$`));
  });

  await t.test('a drag pans the plane, changes the fragment and loads new tiles', async () => {
    const before = await page$.view(page);
    const hashBefore = await page$.hash(page);
    const seen = new Set(tileRequests);
    const upp = V.unitsPerPixel(before.zoom);
    const cx = before.left + before.width / 2;
    const cy = before.top + before.height / 2;
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    // Leaflet takes the first move past its click tolerance as the start of
    // the drag, without moving the map; the drag proper goes on from there.
    await page.mouse.move(cx - 5, cy);
    await page.mouse.move(cx - 305, cy - 200, {steps: 12});
    // Let the page draw the last move (the browser holds moves back until a
    // frame), then pause: no inertia, so the drag moves exactly this far.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    await new Promise((resolve) => setTimeout(resolve, 200));
    await page.mouse.up();
    const after = await waitForHashChange(page, hashBefore);
    const tolerance = upp * 1.5;
    assertNear(after.y, before.y + 300 * upp, tolerance, 'centre y after dragging left');
    assertNear(after.x, before.x + 200 * upp, tolerance, 'centre x after dragging up');
    assert.equal(after.zoom, before.zoom);
    assert.ok(tileRequests.some((url) => !seen.has(url)), 'new tiles were fetched');
    const view = await page$.view(page);
    const shown = tileKeys(await page$.tiles(page));
    assert.ok(expectedTiles(view).every((key) => shown.includes(key)), 'every tile of the new view is shown');
  });

  await t.test('wheel, keyboard and double-click zoom, replacing the history entry', async () => {
    const start = await page$.view(page);
    const cx = start.left + start.width / 2;
    const cy = start.top + start.height / 2;
    const hash0 = await page$.hash(page);
    const entries = await page.evaluate(() => history.length);

    await page.mouse.move(cx, cy);
    await page.mouse.wheel({deltaY: -120});
    const wheeled = await waitForHashChange(page, hash0);
    assert.equal(wheeled.zoom, start.zoom + 1, 'wheel up zooms in');
    const upp = V.unitsPerPixel(wheeled.zoom);
    assertNear(wheeled.x, start.x, upp, 'zooming at the centre keeps it');
    assertNear(wheeled.y, start.y, upp, 'zooming at the centre keeps it');
    assert.ok((await page$.tiles(page)).length > 0 &&
        tileRequests.some((url) => url.includes(`/${wheeled.zoom}/`)), 'tiles of the new zoom');
    const wheelHash = await page$.hash(page);
    assert.equal(await page.$eval('#zoom-level', (e) => e.textContent), `zoom ${wheeled.zoom}`, 'zoom level shown');

    await page.keyboard.press('-');
    const keyed = await waitForHashChange(page, wheelHash);
    assert.equal(keyed.zoom, start.zoom, 'the minus key zooms out');
    const keyHash = await page$.hash(page);

    // Double-click a quarter of the map to the right: that point stays put.
    const upp0 = V.unitsPerPixel(keyed.zoom);
    await page.mouse.click(cx + start.width / 4, cy, {clickCount: 2});
    const clicked = await waitForHashChange(page, keyHash);
    assert.equal(clicked.zoom, start.zoom + 1, 'double-click zooms in');
    assertNear(clicked.y, keyed.y + (start.width / 4) * upp0 / 2, upp0, 'double-click zooms towards the point');
    assert.equal(await page.evaluate(() => history.length), entries, 'pan and zoom add no history entries');
  });

  await t.test('back leaves the page after panning and zooming; a reload or shared link restores the view', async () => {
    const other = await browser.newPage();
    await other.goto('about:blank');
    await other.goto(`${server.url}#6/100/-200/2/log`, {waitUntil: 'load', timeout: STEP_TIMEOUT});
    await waitForTiles(other);
    await other.keyboard.press('+');
    const zoomed = await waitForHashChange(other, '#6/100/-200/2/log');
    assert.equal(zoomed.zoom, 7);
    await other.keyboard.press('ArrowRight');
    await waitForHashChange(other, V.formatHash(zoomed));
    const shared = await page$.hash(other);
    await other.reload({waitUntil: 'load', timeout: STEP_TIMEOUT});
    await waitForTiles(other);
    assert.equal(await page$.hash(other), shared, 'a reload keeps the view');
    await other.goBack({timeout: STEP_TIMEOUT});
    assert.equal(other.url(), 'about:blank', 'back leaves the page');
    await other.close();
  });

  await t.test('the palette strips are the map command\'s palettes', async () => {
    const strips = await page.evaluate(() => [...document.querySelectorAll('canvas[data-palette]')].map((c) =>
      [Number(c.dataset.palette), Array.from(c.getContext('2d').getImageData(0, 0, 256, 1).data)]));
    assert.deepEqual(strips.map(([type]) => type), [0, 1, 2, 3, 4, 5, 6, 7, 15], 'one strip for 7 to 14');
    for (const [type, pixels] of strips) {
      const expected = (await terragramMap(type, 'log', 0, 0, 1, 1)).palette;
      const shown = Buffer.from(pixels.filter((_, i) => i % 4 !== 3));
      assert.ok(shown.equals(expected), `palette ${type} strip`);
    }
    // The one entry is honest: the map command's palettes 8 to 14 are 7's.
    const black = (await terragramMap(7, 'log', 0, 0, 1, 1)).palette;
    for (let type = 8; type <= 14; ++type) {
      assert.ok((await terragramMap(type, 'log', 0, 0, 1, 1)).palette.equals(black), `palette ${type} is palette 7`);
    }
    assert.deepEqual(await page.$$eval('#black-palette option', (o) => o.map((e) => e.value)),
        ['7', '8', '9', '10', '11', '12', '13', '14']);
  });

  await t.test('a palette or spiral change reloads the tiles and is a history step', async () => {
    const hash0 = await page$.hash(page);
    const pick = async (selector, before) => {
      await page.click(selector);
      return waitForHashChange(page, before);
    };
    const alien = await pick('input[name="palette"][value="3"]', hash0);
    assert.equal(alien.palette, 3);
    let tiles = await page$.tiles(page);
    assert.ok(tiles.length > 0 && tiles.every((tile) => tile.palette === 3 && tile.spiral === 'log'),
        'every tile on screen is of palette 3');
    const hash3 = await page$.hash(page);
    const linear = await pick('input[name="spiral"][value="lin"]', hash3);
    assert.equal(linear.spiral, 'lin');
    tiles = await page$.tiles(page);
    assert.ok(tiles.length > 0 && tiles.every((tile) => tile.palette === 3 && tile.spiral === 'lin'));
    const linHash = await page$.hash(page);
    await page.evaluate(() => history.back());
    await waitForHashChange(page, linHash);
    assert.equal(await page$.hash(page), hash3);
    assert.ok((await page$.tiles(page)).every((tile) => tile.spiral === 'log'), 'back brings the spiral back');
    assert.equal(await page.$eval('input[name="spiral"]:checked', (e) => e.value), 'log');
    await page.evaluate(() => history.forward());
    await waitForHashChange(page, hash3);
  });

  await t.test('a reload restores the view, palette and spiral', async () => {
    const hash = await page$.hash(page);
    const before = await page$.view(page);
    await page.reload({waitUntil: 'load', timeout: STEP_TIMEOUT});
    await waitForTiles(page);
    assert.equal(await page$.hash(page), hash);
    const after = await page$.view(page);
    assert.equal(after.zoom, before.zoom);
    assertNear(after.x, before.x, V.unitsPerPixel(after.zoom), 'centre x');
    assertNear(after.y, before.y, V.unitsPerPixel(after.zoom), 'centre y');
    assert.equal(await page.$eval('input[name="palette"]:checked', (e) => e.value), '3');
    assert.equal(await page.$eval('input[name="spiral"]:checked', (e) => e.value), 'lin');
    assert.ok((await page$.tiles(page)).every((tile) => tile.palette === 3 && tile.spiral === 'lin'));
  });

  await t.test('an address edited by hand moves the view; one that is no view is replaced', async () => {
    const before = await page$.hash(page);
    await page.evaluate(() => { location.hash = '#11/-123.5/456.5/5/log'; });
    const moved = await waitForHashChange(page, before);
    assert.deepEqual(moved, {zoom: 11, x: -123.5, y: 456.5, palette: 5, spiral: 'log'});
    const view = await page$.view(page);
    assert.deepEqual([view.zoom, view.x, view.y], [11, -123.5, 456.5]);
    assert.ok((await page$.tiles(page)).every((tile) => tile.palette === 5 && tile.spiral === 'log' && tile.z === 11));
    assert.deepEqual(tileKeys(await page$.tiles(page)), expectedTiles(view));
    await page.evaluate(() => { location.hash = '#not/a/view'; });
    await page.waitForFunction(() => location.hash !== '#not/a/view', {timeout: STEP_TIMEOUT});
    assert.equal(await page$.hash(page), '#11/-123.5/456.5/5/log', 'the view stays and the address says so');
    assert.match(await noticeText(page, 'address'), /#not\/a\/view is not a view/, 'and a notice says why');
    await page.evaluate((h) => { location.hash = h; }, before);
    await waitForHashChange(page, '#11/-123.5/456.5/5/log');
    assert.equal(await page$.hash(page), before);
  });

  // The render panel's command, run through a shell and the real terragram,
  // gives exactly the download's pixels and covers the view.
  async function checkRender(type, spiral, expectedWords) {
    const hash = await page$.hash(page);
    const current = V.parseHash(hash);
    if (current.palette !== type) {
      if (type >= 7 && type <= 14) await page.select('#black-palette', String(type));
      else await page.click(`input[name="palette"][value="${type}"]`);
      await waitForHashChange(page, hash);
    }
    if (current.spiral !== spiral) {
      const h = await page$.hash(page);
      await page.click(`input[name="spiral"][value="${spiral}"]`);
      await waitForHashChange(page, h);
    }
    const sizes = await page.$$eval('#render-size option', (options) => options.map((o) => Number(o.value)));
    assert.deepEqual(sizes, [512, 1024, 2048], 'resolutions from 512 to the server\'s --max-size');
    await page.select('#render-size', '512');
    const command = await page.$eval('#render-command', (e) => e.textContent);
    const href = await page.$eval('#render-download', (a) => a.href);
    const m = /^(\S+) '(\S+(?: \S+)?) terragram-view\.png (\S+) (\S+) (\S+) 512'$/.exec(command);
    assert.ok(m, `command line: ${command}`);
    const [, program, words, xminText, yminText, widthText] = m;
    // The server runs from a build tree: the command names the terragram there.
    assert.equal(program, V.shellQuote(fs.realpathSync(TERRAGRAM)), 'the build tree\'s terragram');
    assert.equal(words, expectedWords);
    const [xmin, ymin, width] = [xminText, yminText, widthText].map(Number);
    const view = await page$.view(page);
    const upp = V.unitsPerPixel(view.zoom);
    const halfRows = (view.height / 2) * upp;
    const halfColumns = (view.width / 2) * upp;
    assert.ok(xmin <= view.x - halfRows + upp && xmin + width >= view.x + halfRows - upp, 'rows covered');
    assert.ok(ymin <= view.y - halfColumns + upp && ymin + width >= view.y + halfColumns - upp, 'columns covered');
    assert.ok(width <= 2 * Math.max(halfRows, halfColumns) + 3 * upp, `window not much wider than the view: ${width}`);
    const query = new URL(href).searchParams;
    assert.deepEqual([query.get('xmin'), query.get('ymin'), query.get('width')], [xminText, yminText, widthText],
        'the download is the same window');

    const work = fs.mkdtempSync(path.join(scratch, 'render-'));
    await run('/bin/sh', ['-c', command], {cwd: work});
    const rendered = decodeIndexedPng(fs.readFileSync(path.join(work, 'terragram-view.png')));
    const download = await get(href);
    assert.equal(download.status, 200);
    const downloaded = decodeIndexedPng(download.body);
    assertSameImage(rendered, downloaded, `${command} against ${href}`);
    assert.equal(rendered.width, 512);
    assert.ok(distinctValues(rendered.indices) > 8, 'the render shows terrain, not a flat colour');
    return command;
  }

  await t.test('render this view: the command line gives the download\'s pixels', async () => {
    await checkRender(3, 'lin', 'm3a');
    await checkRender(12, 'lin', 'x mCa');
    const command = await checkRender(15, 'log', 'x mF');
    await page.click('#copy-command');
    await page.waitForFunction(() => document.getElementById('copy-command').textContent === 'Copied',
        {timeout: STEP_TIMEOUT});
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command, 'the copy button');
  });

  await t.test('a high-density screen gets the 512-sample tiles of the same windows', async () => {
    const dense = await browser.newPage();
    const denseProblems = [];
    dense.on('console', (message) => {
      if (message.type() === 'error') denseProblems.push(message.text());
    });
    dense.on('response', (response) => {
      if (response.status() >= 400) denseProblems.push(`HTTP ${response.status()}: ${response.url()}`);
    });
    await dense.setViewport({...VIEWPORT, deviceScaleFactor: 2});
    await dense.goto(`${server.url}#9/100/-300/4/lin`, {waitUntil: 'load', timeout: STEP_TIMEOUT});
    await waitForTiles(dense);
    const tiles = await dense.evaluate(() => [...document.querySelectorAll('img.leaflet-tile-loaded')].map((img) =>
      ({src: img.src, natural: img.naturalWidth, shown: img.getBoundingClientRect().width})));
    await dense.close();
    assert.ok(tiles.length > 0);
    for (const tile of tiles) {
      assert.match(tile.src, /\/tiles\/4\/lin\/9\/-?\d+\/-?\d+@2x\.png$/);
      assert.equal(tile.natural, 512, tile.src);
      assert.equal(tile.shown, 256, tile.src);
    }
    const [, x, y] = /\/(-?\d+)\/(-?\d+)@2x\.png$/.exec(tiles[0].src).map(Number);
    const window = V.tileWindow(9, x, y);
    assertSameImage(decodeIndexedPng((await get(tiles[0].src)).body),
        await terragramMap(4, 'lin', window.xmin, window.ymin, window.width, 512), tiles[0].src);
    assert.deepEqual(denseProblems, []);
  });

  await t.test('a tile the server refuses for now is asked for again', async () => {
    const busy = await browser.newPage();
    await busy.setRequestInterception(true);
    let refused = null;
    let asked = 0;
    busy.on('request', (request) => {
      if (refused === null && /\/tiles\/.*\.png$/.test(request.url())) refused = request.url();
      if (request.url() === refused && asked++ === 0) {
        request.respond({status: 503, headers: {'Retry-After': '1', 'Cache-Control': 'no-store'},
          contentType: 'text/plain', body: 'busy\n'});
      } else {
        request.continue();
      }
    });
    await busy.goto(`${server.url}#6/0/0/2/log`, {waitUntil: 'load', timeout: STEP_TIMEOUT});
    await waitForTiles(busy);
    const shown = await busy.evaluate((src) => [...document.querySelectorAll('img.leaflet-tile')]
        .filter((img) => img.src === src).map((img) => [img.classList.contains('leaflet-tile-loaded'),
          img.naturalWidth]), refused);
    await busy.close();
    assert.equal(asked, 2, `${refused} asked for twice`);
    assert.deepEqual(shown, [[true, 256]], 'and then shown');
  });


  await t.test('bad permalinks show a notice and keep what they can', async () => {
    const cases = [
      ['#30/0/0/1/log', '#24/0.00000/0.00000/1/log', /Zoom 30 is outside 0 to 24/],
      ['#5/100/-50/99/log', '#5/100/-50/1/log', /no palette 99/],
      ['#abc', null, /#abc is not a view/],
    ];
    for (const [hash, kept, pattern] of cases) {
      const fresh = await browser.newPage();
      const errors = [];
      fresh.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
      fresh.on('response', (response) => { if (response.status() >= 400) errors.push(`HTTP ${response.status()}`); });
      await fresh.goto(`${server.url}${hash}`, {waitUntil: 'load', timeout: STEP_TIMEOUT});
      await waitForTiles(fresh);
      assert.match(await waitForNotice(fresh, 'address'), pattern, hash);
      const shown = await page$.hash(fresh);
      if (kept) assert.equal(shown, kept, `${hash} keeps what it can`);
      else assert.ok(V.parseHash(shown), `${hash}: the sample window, with its own permalink ${shown}`);
      await fresh.close();
      assert.deepEqual(errors, [], hash);
    }
  });

  await t.test('go to coordinates or a map command, home, share', async () => {
    const hash0 = await page$.hash(page);
    await page.click('#goto-input', {clickCount: 3});
    await page.type('#goto-input', "terragram 'm3a out.png -100 -10 25 64'");
    await page.keyboard.press('Enter');
    const window = await waitForHashChange(page, hash0);
    assert.equal(window.palette, 3);
    assert.equal(window.spiral, 'lin');
    const view = await page$.view(page);
    const upp = V.unitsPerPixel(view.zoom);
    assert.ok(view.x - (view.height / 2) * upp <= -100 && view.x + (view.height / 2) * upp >= -75, 'rows of the window');
    assert.ok(view.y - (view.width / 2) * upp <= -10 && view.y + (view.width / 2) * upp >= 15, 'columns of the window');
    assert.ok(25 / upp > Math.min(view.width, view.height) / 2, 'and the window fills the view');

    const hash1 = await page$.hash(page);
    await page.click('#goto-input', {clickCount: 3});
    await page.type('#goto-input', '1000, -2000 9');
    await page.keyboard.press('Enter');
    assert.deepEqual(await waitForHashChange(page, hash1), {zoom: 9, x: 1000, y: -2000, palette: 3, spiral: 'lin'});

    await page.click('#goto-input', {clickCount: 3});
    await page.type('#goto-input', 'm a.png 1 2');
    await page.keyboard.press('Enter');
    assert.match(await waitForNotice(page, 'goto'), /five arguments/);
    await page.click('#notices [data-key="goto"] .notice-close');
    assert.equal(await noticeText(page, 'goto'), '', 'a notice can be dismissed');
    await page.$eval('#goto-input', (input) => { input.value = ''; });

    const hash2 = await page$.hash(page);
    await page.click('#home');
    const home = await waitForHashChange(page, hash2);
    assert.deepEqual([home.x, home.y, home.palette], [0, 0, 3], 'home: the sample window, palette kept');

    await page.click('#share');
    await page.waitForFunction(() => document.getElementById('share').textContent === 'Copied', {timeout: STEP_TIMEOUT});
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await page.evaluate(() => location.href));
  });

  await t.test('keyboard help opens on ? and closes on Escape', async () => {
    await page.focus('#map');
    await page.keyboard.type('?');
    assert.ok(await page.$eval('#help', (d) => d.open), 'open');
    assert.match(await page.$eval('#help', (d) => d.textContent), /hillshade/);
    await page.keyboard.press('Escape');
    assert.ok(!(await page.$eval('#help', (d) => d.open)), 'closed');
  });

  await t.test('clicking a point shows its coordinates, height and palette index', async () => {
    const hash = await page$.hash(page);
    await page.evaluate(() => { location.hash = '#9/300/-500/1/log'; });
    await waitForHashChange(page, hash);
    const box = await page$.view(page);
    const tile = (await page$.tiles(page)).find((candidate) => candidate.left > box.left + 100 &&
        candidate.top > box.top + 100 && candidate.left + 40 < box.left + box.width - 100 &&
        candidate.top + 90 < box.top + box.height - 100);
    assert.ok(tile, 'a tile well inside the map');
    await page.mouse.click(tile.left + 37.5, tile.top + 81.5);
    await page.waitForSelector('#point-info', {timeout: STEP_TIMEOUT});
    const lines = await page.$$eval('#point-info div', (divs) => divs.map((d) => d.textContent));
    const window = V.tileWindow(9, tile.x, tile.y);
    const upp = V.unitsPerPixel(9);
    const m = /^x (-?[\d.]+), y (-?[\d.]+)$/.exec(lines[0]);
    assert.ok(m, lines[0]);
    assertNear(Number(m[1]), window.xmin + 81.5 * upp, upp, 'x of the point');
    assertNear(Number(m[2]), window.ymin + 37.5 * upp, upp, 'y of the point');
    const served = decodeIndexedPng((await get(tile.src)).body);
    assert.equal(lines[2], `palette index ${served.indices[81 * 256 + 37]}`, 'the index of that pixel');
    if (config.elevation) {
      const height = Number(/^height (-?[\d.]+)$/.exec(lines[1])[1]);
      assert.ok(Math.abs(V.quantise(height) - served.indices[81 * 256 + 37]) <= 1, `${lines[1]} gives the index`);
    } else {
      assert.equal(lines[1], 'height: this server has no elevation tiles');
    }
    await page.keyboard.press('Escape');
  });

  await t.test('the legend is the palette, colour against height', async () => {
    for (const type of [3, 15]) {
      const hash = await page$.hash(page);
      if (V.parseHash(hash).palette !== type) {
        await page.click(`input[name="palette"][value="${type}"]`);
        await waitForHashChange(page, hash);
      }
      const legend = await page.$eval('#legend', (c) => ({shows: c.dataset.shows, height: c.height,
        pixels: Array.from(c.getContext('2d').getImageData(0, 0, 1, 256).data)}));
      assert.equal(legend.shows, String(type));
      const expected = (await terragramMap(type, 'log', 0, 0, 1, 1)).palette;
      for (let row = 0; row < 256; ++row) {
        const index = 255 - row;  // the top is the highest index, 255
        assert.deepEqual(legend.pixels.slice(4 * row, 4 * row + 3),
            [expected[3 * index], expected[3 * index + 1], expected[3 * index + 2]], `legend row ${row}`);
      }
    }
    const ticks = await page.$$eval('#legend-ticks li', (items) => items.map((i) => i.textContent));
    assert.deepEqual(ticks, ['250', '200', '150', '100', '50', '1']);
  });

  await t.test('the legend\'s end bands show the clipped heights and how much of the view they cover', async () => {
    const hash = await page$.hash(page);
    const natural = '#8/0/0/1/log';
    await page.evaluate((h) => { location.hash = h; }, natural);
    if (hash !== natural) await waitForHashChange(page, hash);
    await page.waitForFunction(() => {
      const c = document.getElementById('legend-section').dataset.counted;
      return c && document.querySelector('#legend-high').dataset.share !== undefined &&
          !window.terragramViewer.layer.isLoading();
    }, {timeout: STEP_TIMEOUT});
    // Counted once more on this view, settled.
    const counted = await page.$eval('#legend-section', (e) => Number(e.dataset.counted));
    await page.evaluate(() => window.terragramViewer.map.fire('moveend'));
    await page.waitForFunction((c) => Number(document.getElementById('legend-section').dataset.counted) > c,
        {timeout: STEP_TIMEOUT}, counted);
    const bands = await page.$$eval('.legend-end', (items) => items.map((b) => ({id: b.id,
      label: b.querySelector('.legend-end-label').textContent, share: b.querySelector('.legend-share').textContent,
      colour: getComputedStyle(b.querySelector('.legend-swatch')).backgroundColor})));
    // What the map command gives for the window in view.
    const bounds = await page.evaluate(() => {
      const b = window.terragramViewer.map.getBounds();
      return {xmin: b.getSouth(), xmax: b.getNorth(), ymin: b.getWest(), ymax: b.getEast()};
    });
    const side = Math.max(bounds.xmax - bounds.xmin, bounds.ymax - bounds.ymin);
    const size = 1024;
    const f = (v) => V.float32String(Math.fround(v));
    const png = await terragramMap(1, 'log', f(bounds.xmin), f(bounds.ymin), f(side), size);
    const rows = Math.floor(((bounds.xmax - bounds.xmin) / side) * size);
    const columns = Math.floor(((bounds.ymax - bounds.ymin) / side) * size);
    const counts = {255: 0, 0: 0, all: 0};
    for (let r = 0; r < rows; ++r) {
      for (let c = 0; c < columns; ++c) {
        const index = png.indices[r * size + c];
        ++counts.all;
        if (index === 255 || index === 0) ++counts[index];
      }
    }
    assert.ok(counts[255] > 0.05 * counts.all && counts[0] > 0.01 * counts.all, 'this view has both ends to show');
    const colours = V.palette(1);
    for (const [band, id, label, index] of [[bands[0], 'legend-high', '≥ 255', 255], [bands[1], 'legend-low', '≤ 0', 0]]) {
      assert.deepEqual([band.id, band.label], [id, label]);
      assert.equal(band.colour, `rgb(${colours[index].join(', ')})`, `${id} shows index ${index}'s colour`);
      const want = (100 * counts[index]) / counts.all;
      const m = /^(\d+)% of the view$/.exec(band.share);
      assert.ok(m, `${id}: a share, ${band.share}`);
      assert.ok(Math.abs(Number(m[1]) - want) <= 3, `${id}: ${band.share}, the map command gives ${want.toFixed(1)}%`);
    }
  });

  await t.test('notices at the edge of the reachable plane and where single precision turns blocky', async () => {
    const hash = await page$.hash(page);
    await page.evaluate(() => { location.hash = '#24/65535.99900/0.00000/1/log'; });
    await waitForHashChange(page, hash);
    assert.match(await waitForNotice(page, 'edge'), /at zoom 24 the server has tiles only within ±65536 units/);
    const step = /single precision spaces samples (\S+) units apart/.exec(await noticeText(page, 'precision'));
    assert.ok(step && Number(step[1]) >= 2 ** -8, 'float32 steps of 1/256 or more near x = 65536, at 1/65536 a pixel');
    await page.evaluate(() => { location.hash = '#9/0/0/1/log'; });
    await waitForHashChange(page, '#24/65535.99900/0.00000/1/log');
    assert.equal(await noticeText(page, 'edge'), '', 'no edge near the origin');
    assert.equal(await noticeText(page, 'precision'), '', 'nor blocks');
  });

  await t.test('hillshade: the toggle changes the picture and the permalink', async () => {
    const button = await page.$eval('#toggle-hillshade', (b) => ({disabled: b.disabled}));
    if (!config.elevation) {
      // Without elevation tiles the page says so rather than shading nothing.
      assert.ok(button.disabled, 'the toggle is off');
      assert.match(await page.$eval('#relief-note', (e) => e.textContent), /no elevation tiles/);
      return;
    }
    const hash = await page$.hash(page);
    const before = await picture(page, '#map');
    await page.click('#toggle-hillshade');
    const shaded = await waitForHashChange(page, hash);
    assert.equal(shaded.hillshade, true);
    await page.waitForFunction(() => {
      const shade = window.terragramViewer.shadeLayer;
      return shade && !shade.isLoading();
    }, {timeout: STEP_TIMEOUT});
    const after = await picture(page, '#map');
    assert.ok(difference(before, after) > 2, `hillshade changes the picture (${difference(before, after)})`);
    const shadedHash = await page$.hash(page);
    await page.click('#toggle-hillshade');
    assert.equal((await waitForHashChange(page, shadedHash)).hillshade, undefined, 'and off again');
  });

  await t.test('hillshade reads at zooms 3, 6, 9 and 12: mid-grey on average, ridges, few dark pixels', async () => {
    assert.ok(config.elevation, 'the explorer serves elevation tiles');
    for (const zoom of [3, 6, 9, 12]) {
      const hash = await page$.hash(page);
      const shaded = `#${zoom}/0/0/1/log/shade`;
      await page.evaluate((h) => { location.hash = h; }, shaded);
      if (hash !== shaded) await waitForHashChange(page, hash);
      await page.waitForFunction((z) => {
        const shade = window.terragramViewer.shadeLayer;
        return shade && !shade.isLoading() && window.terragramViewer.map.getZoom() === z &&
            !document.querySelector('.leaflet-zoom-anim');
      }, {timeout: STEP_TIMEOUT}, zoom);
      // The shading's grey at points of the screen over the sample window.
      const grey = await page.evaluate(() => {
        const v = window.terragramViewer;
        const box = v.map.getContainer().getBoundingClientRect();
        const tiles = [...v.shadeLayer.getContainer().querySelectorAll('canvas')].map((c) => ({
          r: c.getBoundingClientRect(), c,
          data: c.getContext('2d').getImageData(0, 0, c.width, c.height).data}));
        const out = [];
        for (let py = 1; py < box.height; py += 3) {
          for (let px = 1; px < box.width; px += 3) {
            const p = v.map.containerPointToLatLng([px, py]);
            if (Math.abs(p.lat) > 2000 || Math.abs(p.lng) > 2000) continue;
            const x = box.left + px;
            const y = box.top + py;
            const t = tiles.find((e) => x >= e.r.left && x < e.r.right && y >= e.r.top && y < e.r.bottom);
            if (!t) continue;
            const i = 4 * (Math.floor(((y - t.r.top) / t.r.height) * t.c.height) * t.c.width +
                Math.floor(((x - t.r.left) / t.r.width) * t.c.width));
            out.push(t.data[i]);
          }
        }
        return out;
      });
      if (SHOTS) await page.screenshot({path: path.join(SHOTS, `hillshade-zoom${zoom}.png`), clip: await clipOf(page, '#map')});
      assert.ok(grey.length > 1000, `zoom ${zoom}: ${grey.length} points over the window`);
      const mean = grey.reduce((a, b) => a + b, 0) / grey.length;
      const spread = Math.sqrt(grey.reduce((a, b) => a + (b - mean) * (b - mean), 0) / grey.length);
      const dark = grey.filter((g) => g < 0.2 * 255).length / grey.length;
      console.log(`hillshade at zoom ${zoom}: ${grey.length} points, mean grey ${mean.toFixed(0)}, ` +
          `spread ${spread.toFixed(1)}, darker than 20% grey ${(100 * dark).toFixed(2)}%`);
      assert.ok(dark < 0.1, `zoom ${zoom}: ${(100 * dark).toFixed(1)}% of the shading darker than 20% grey`);
      assert.ok(spread > 12, `zoom ${zoom}: the shading is flat (spread ${spread.toFixed(1)})`);
      assert.ok(mean > 0.3 * 255 && mean < 0.8 * 255, `zoom ${zoom}: mean grey ${mean.toFixed(0)}`);
    }
    const hash = await page$.hash(page);
    await page.click('#toggle-hillshade');
    assert.equal((await waitForHashChange(page, hash)).hillshade, undefined, 'hillshade off again');
  });

  await t.test('3D: terrain drawn over WebGL, tilt changes it, the permalink restores it', async () => {
    const before = await page$.hash(page);
    const natural = V.formatHash({zoom: 9, x: 0, y: 0, palette: 1, spiral: 'log'});
    if (before !== natural) {
      await page.evaluate((h) => { location.hash = h; }, natural);
      await waitForHashChange(page, before);
    }
    const hash = await page$.hash(page);
    await page.click('#toggle-3d');
    await page.waitForFunction(() => /\/3d\//.test(location.hash), {timeout: STEP_TIMEOUT});
    await waitFor3d(page);
    assert.notEqual(await page$.hash(page), hash);
    const hash3d = await page$.hash(page);
    const view3d = V.parseHash(hash3d);
    assert.ok(view3d && view3d.three, `a 3D permalink: ${hash3d}`);
    assert.equal(view3d.three.pitch, 60);
    assert.equal(view3d.three.exaggeration, V.openingExaggeration(view3d.zoom), 'an exaggeration that suits the zoom');
    const tilted = await picture(page, '#map3d');
    if (SCREENSHOT_3D) await page.screenshot({path: SCREENSHOT_3D});
    if (SHOTS) await page.screenshot({path: path.join(SHOTS, '3d-zoom9.png'), clip: await clipOf(page, '#map3d')});
    assert.ok(tilted.colours > 20, `the 3D canvas is not blank (${tilted.colours} colours)`);
    if (config.elevation) {
      assert.ok(await page.evaluate(() => window.terragramViewer.map3d.getTerrain() !== null), 'terrain is on');
    }
    await page.evaluate(() => window.terragramViewer.map3d.jumpTo({pitch: 20, bearing: 30}));
    await waitFor3d(page);
    const lower = await picture(page, '#map3d');
    assert.ok(difference(tilted, lower) > 2, `a pitch change changes the picture (${difference(tilted, lower)})`);
    await page.waitForFunction((h) => location.hash !== h, {timeout: STEP_TIMEOUT}, hash3d);
    const moved = V.parseHash(await page$.hash(page));
    assert.deepEqual([moved.three.pitch, moved.three.bearing], [20, 30], 'the permalink carries pitch and bearing');

    // A shared 3D link, opened fresh, shows the same camera.
    const shared = await page$.hash(page);
    const fresh = await browser.newPage();
    const errors = [];
    fresh.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
    fresh.on('response', (response) => { if (response.status() >= 400) errors.push(`HTTP ${response.status()}`); });
    await fresh.goto(`${server.url}${shared}`, {waitUntil: 'load', timeout: STEP_TIMEOUT});
    await waitFor3d(fresh);
    const camera = await fresh.evaluate(() => {
      const m = window.terragramViewer.map3d;
      return {pitch: m.getPitch(), bearing: m.getBearing(), hash: location.hash};
    });
    const want = V.parseHash(shared);
    const got = V.parseHash(camera.hash);
    assert.ok(got && got.three, `still a 3D permalink: ${camera.hash}`);
    assertNear(got.zoom, want.zoom, 0.011, 'zoom restored');
    assertNear(got.x, want.x, V.unitsPerPixel(Math.floor(want.zoom)), 'centre x restored');
    assertNear(got.y, want.y, V.unitsPerPixel(Math.floor(want.zoom)), 'centre y restored');
    assert.deepEqual([got.palette, got.spiral], [want.palette, want.spiral]);
    assertNear(camera.pitch, 20, 0.01, 'pitch restored');
    assertNear(camera.bearing, 30, 0.01, 'bearing restored');
    const restored = await picture(fresh, '#map3d');
    assert.ok(restored.colours > 20, 'the restored view is drawn');
    await fresh.close();
    assert.deepEqual(errors, []);

    await page.click('#toggle-3d');
    await page.waitForFunction(() => !window.terragramViewer.map3d && !/\/3d\//.test(location.hash),
        {timeout: STEP_TIMEOUT});
    await waitForTiles(page);
  });

  await t.test('a 3D view whose tiles fail says so over the map; back in 2D the notice goes', async () => {
    const failing = await browser.newPage();
    const errors = [];
    failing.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
    await failing.setRequestInterception(true);
    // The 3D map fetches its tiles (palette and elevation); the 2D map loads images.
    failing.on('request', (request) => {
      if (request.resourceType() === 'fetch' && /\/(tiles|dem)\//.test(request.url())) {
        request.respond({status: 500, contentType: 'text/plain', body: 'broken\n'});
      } else {
        request.continue();
      }
    });
    try {
      await failing.goto(`${server.url}#9/0/0/1/log/3d/60/0/1`, {waitUntil: 'load', timeout: STEP_TIMEOUT});
      assert.match(await waitForNotice(failing, '3d'), /^The 3D view failed: .*\b500\b/);
      assert.ok(errors.some((text) => text.startsWith('3D view:')), `and a console line: ${errors.join('\n')}`);
      await failing.click('#toggle-3d');
      await failing.waitForFunction(() => !window.terragramViewer.map3d, {timeout: STEP_TIMEOUT});
      assert.equal(await noticeText(failing, '3d'), '');
    } finally {
      // A 3D view left running would slow every later step.
      await failing.close();
    }
  });

  await t.test('on a phone the render panel comes before the palette list; the panel collapses', async () => {
    const phone = await browser.newPage();
    await phone.setViewport({width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 1});
    await phone.goto(`${server.url}#6/0/0/1/log`, {waitUntil: 'load', timeout: STEP_TIMEOUT});
    await waitForTiles(phone);
    const at = await phone.evaluate(() => ({
      render: document.getElementById('render').getBoundingClientRect().top,
      palettes: document.getElementById('palettes').getBoundingClientRect().top,
    }));
    assert.ok(at.render < at.palettes, `render panel at ${at.render}, palettes at ${at.palettes}`);
    await phone.close();

    const widthBefore = (await page$.view(page)).width;
    await page.click('#toggle-panel');
    await page.waitForFunction((w) => window.terragramViewer.map.getSize().x > w, {timeout: STEP_TIMEOUT}, widthBefore);
    assert.ok(await page.$eval('#panel', (p) => getComputedStyle(p).display === 'none'), 'the panel is hidden');
    await page.click('#toggle-panel');
    await page.waitForFunction((w) => window.terragramViewer.map.getSize().x === w, {timeout: STEP_TIMEOUT}, widthBefore);
  });

  await t.test('no console error and no failed request all along', async () => {
    noProblems('during the session');
  });

  await t.test('a stopped server gets a notice, not a silent map', async () => {
    assert.equal(await stopExplore(server.child), 0, `terragram-explore stops cleanly on SIGTERM; stderr:\n${
      server.stderr()}`);
    const hash = await page$.hash(page);
    await page.evaluate(() => { location.hash = '#13/5000/5000/1/log'; });
    await page.waitForFunction((h) => location.hash !== h, {timeout: STEP_TIMEOUT}, hash);
    assert.match(await waitForNotice(page, 'server'), /server does not answer/);
  });

  await browser.close();
  browser = null;
});
