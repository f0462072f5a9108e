// The viewer's arithmetic: what it prints must read back, in a shell and in
// terragram, as exactly the view the page shows.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {execFileSync} = require('node:child_process');
const V = require('../../web/viewer-core.js');

// A small deterministic generator, so a failure can be replayed.
function* float32Samples(count) {
  let state = 0x2545f491;
  const bits = new Uint32Array(1);
  const asFloat = new Float32Array(bits.buffer);
  for (let i = 0; i < count;) {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    bits[0] = state >>> 0;
    if (Number.isFinite(asFloat[0])) {
      ++i;
      yield asFloat[0];
    }
  }
}

test('float32 values print as the shortest decimal that reads back to them', () => {
  const cases = [
    [0.1, '0.1'],
    [1 / 3, '0.33333334'],
    [-1 / 3, '-0.33333334'],
    [16777217, '16777216'],
    [-2000, '-2000'],
    [2000.1, '2000.1'],
    [123456.789, '123456.79'],
    [65536.5, '65536.5'],
    [1e-7, '1e-7'],
    [3.4028234663852886e38, '3.4028235e+38'],
    [1e10, '10000000000'],
    [0, '0'],
    [-0, '-0'],
  ];
  for (const [value, text] of cases) assert.equal(V.float32String(Math.fround(value)), text, `${value}`);
  assert.throws(() => V.float32String(0.1), RangeError, 'a double that is no float32');
  assert.throws(() => V.float32String(Infinity), RangeError);
  assert.throws(() => V.float32String(NaN), RangeError);
});

test('printed float32 values read back exactly and no shorter text would', () => {
  for (const value of float32Samples(3000)) {
    const text = V.float32String(value);
    assert.ok(Object.is(V.decimalToFloat32(text), value), `${value} printed as ${text}`);
    const digits = text.replace(/^-/, '').replace(/e.*$/, '').replace('.', '').replace(/^0+/, '')
        .replace(/0+$/, '').length;
    if (digits > 1) {
      const shorter = Number(value.toPrecision(digits - 1)).toString();
      assert.notEqual(V.decimalToFloat32(shorter), value, `${shorter} would have done for ${value}`);
    }
  }
});

test('decimal text reads as the nearest float32, ties to even, without double rounding', () => {
  const cases = [
    // Just above the midpoint between 1 and the next float32: a detour
    // through double lands on the midpoint and then rounds down to 1.
    ['1.000000059604644775390625000000001', 1 + Math.pow(2, -23)],
    ['1.000000059604644775390625', 1],  // the midpoint itself: even mantissa
    ['1.000000178813934326171875', 1 + Math.pow(2, -22)],  // midpoint above an odd mantissa
    ['0.1', Math.fround(0.1)],
    ['-2000', -2000],
    ['.5', 0.5],
    ['5.', 5],
    ['+7e2', 700],
    ['3.4028235e38', 3.4028234663852886e38],
    ['1e39', Infinity],
    ['1e-46', 0],
    ['1.4e-45', Math.pow(2, -149)],
    ['-0', -0],
  ];
  for (const [text, value] of cases) assert.ok(Object.is(V.decimalToFloat32(text), value), `${text}`);
  for (const text of ['', '-', '.', 'abc', '1e', '0x10', 'nan', 'inf', '1 2']) {
    assert.equal(V.decimalToFloat32(text), null, `"${text}" is no decimal`);
  }
});

test('the command word picks palette and spiral the way the shell reads it', () => {
  const cases = [
    [0, 'log', ['m0']],
    [1, 'log', ['m1']],
    [1, 'lin', ['m1a']],
    [9, 'lin', ['m9a']],
    // Typed words are lowercased, so capital digits need the execute command.
    [10, 'log', ['x', 'mA']],
    [12, 'lin', ['x', 'mCa']],
    [15, 'log', ['x', 'mF']],
  ];
  for (const [type, spiral, words] of cases) assert.deepEqual(V.mapCommandWords(type, spiral), words);
  for (const [type, spiral] of [[16, 'log'], [-1, 'log'], [1.5, 'log'], [1, 'linear'], [1, '']]) {
    assert.throws(() => V.mapCommandWords(type, spiral), RangeError, `${type} ${spiral}`);
  }
});

// What a POSIX shell makes of a command line: the program and its arguments.
function shellWords(line) {
  const script = `set -- ${line}; printf '%s\\0' "$@"`;
  return execFileSync('/bin/sh', ['-c', script], {encoding: 'latin1'}).split('\0').slice(0, -1);
}

test('the command line survives a shell and carries the exact window', () => {
  const sample = {palette: 1, spiral: 'log', xmin: -2000, ymin: -2000, width: 4000, size: 1024};
  assert.equal(V.commandLine(sample), "terragram 'm1 terragram-view.png -2000 -2000 4000 1024'");
  const cases = [
    [sample, ['terragram', 'm1 terragram-view.png -2000 -2000 4000 1024']],
    [{palette: 11, spiral: 'lin', xmin: Math.fround(0.1), ymin: Math.fround(-1 / 3), width: Math.fround(1e-7),
      size: 512}, ['terragram', 'x mBa terragram-view.png 0.1 -0.33333334 1e-7 512']],
    [{palette: 0, spiral: 'log', xmin: -0, ymin: 3.4028234663852886e38, width: 1, size: 65535},
      ['terragram', 'm0 terragram-view.png -0 3.4028235e+38 1 65535']],
  ];
  for (const [render, words] of cases) assert.deepEqual(shellWords(V.commandLine(render)), words);
  assert.deepEqual(shellWords(V.commandLine(sample, "/opt/it's here/terragram", 'out.png')),
      ["/opt/it's here/terragram", 'm1 out.png -2000 -2000 4000 1024']);
  for (const output of ['a b.png', "it's.png", '-', '', 'a"b.png']) {
    assert.throws(() => V.commandLine(sample, 'terragram', output), RangeError, `output "${output}"`);
  }
  for (const size of [0, 65536, 1.5]) assert.throws(() => V.commandLine({...sample, size}), RangeError);
});

test('the download address carries the same numbers through URL encoding', () => {
  const render = {palette: 13, spiral: 'lin', xmin: Math.fround(-1e-7), ymin: 3.4028234663852886e38,
    width: Math.fround(0.1), size: 2048};
  const url = V.mapUrl(render);
  assert.equal(url, 'map.png?palette=13&spiral=lin&xmin=-1e-7&ymin=3.4028235e%2B38&width=0.1&size=2048');
  const query = new URL(url, 'http://127.0.0.1/').searchParams;
  assert.deepEqual([...query.keys()], ['palette', 'spiral', 'xmin', 'ymin', 'width', 'size']);
  assert.equal(V.decimalToFloat32(query.get('ymin')), render.ymin);
  assert.equal(V.decimalToFloat32(query.get('xmin')), render.xmin);
});

test('the render window is a square covering the view, on a short decimal grid', () => {
  assert.deepEqual(V.windowCoveringView({top: -2880, bottom: 2880, left: -3200, right: 3200}, 8),
      {xmin: -3200, ymin: -3200, width: 6400});
  assert.deepEqual(V.windowCoveringView({top: 100.3, bottom: 101.1, left: -7.25, right: -6.05}, 0.0019),
      {xmin: Math.fround(100.1), ymin: -7.25, width: Math.fround(1.2)});
  // A view that starts at minus zero still prints as zero.
  assert.ok(Object.is(V.windowCoveringView({top: -0, bottom: 10, left: -0, right: 10}, 1).xmin, 0));
  let seed = 7;
  const random = () => (seed = (seed * 16807) % 2147483647) / 2147483647;
  for (let i = 0; i < 500; ++i) {
    const zoom = Math.floor(random() * 25);
    const upp = V.unitsPerPixel(zoom);
    const [width, height] = [200 + random() * 1800, 200 + random() * 1200];
    const centre = [(random() - 0.5) * 1e5, (random() - 0.5) * 1e5];
    const view = {top: centre[0] - (height / 2) * upp, bottom: centre[0] + (height / 2) * upp,
      left: centre[1] - (width / 2) * upp, right: centre[1] + (width / 2) * upp};
    const w = V.windowCoveringView(view, upp);
    for (const v of [w.xmin, w.ymin, w.width]) assert.equal(Math.fround(v), v);
    // Single precision may not resolve the view's edges: allow its spacing.
    const slack = Math.max(upp, Math.abs(centre[0]) * 2 ** -23, Math.abs(centre[1]) * 2 ** -23) * 2;
    const what = JSON.stringify({view, upp, w});
    assert.ok(w.xmin <= view.top + slack && w.ymin <= view.left + slack, `starts before the view: ${what}`);
    assert.ok(w.xmin + w.width >= view.bottom - slack && w.ymin + w.width >= view.right - slack,
        `ends after the view: ${what}`);
    assert.ok(w.width <= Math.max(width, height) * upp + 3 * slack, `not much larger than the view: ${what}`);
    assert.ok(V.float32String(w.width).replace(/[-.]|e.*/g, '').length <= 9);
  }
});

test('the fragment holds zoom, centre, palette and spiral, and reads back', () => {
  const cases = [
    [{zoom: 5, x: 0, y: 0, palette: 1, spiral: 'log'}, '#5/0/0/1/log'],
    [{zoom: 5, x: -0.2, y: 1466.67, palette: 15, spiral: 'lin'}, '#5/0/1467/15/lin'],
    [{zoom: 12, x: 10.123456, y: -3.5, palette: 0, spiral: 'log'}, '#12/10.12/-3.50/0/log'],
    [{zoom: 24, x: 1 / 3, y: -1 / 3, palette: 10, spiral: 'lin'}, '#24/0.33333/-0.33333/10/lin'],
  ];
  for (const [view, hash] of cases) {
    assert.equal(V.formatHash(view), hash);
    const back = V.parseHash(hash);
    assert.deepEqual({...back, x: 0, y: 0}, {...view, x: 0, y: 0});
    // The printed centre is within half a screen pixel of the real one.
    const half = V.unitsPerPixel(view.zoom) / 2;
    assert.ok(Math.abs(back.x - view.x) <= half && Math.abs(back.y - view.y) <= half, hash);
  }
  assert.deepEqual(V.parseHash('#7/10/-20'), {zoom: 7, x: 10, y: -20, palette: 1, spiral: 'log'},
      'the plain #zoom/x/y form of the map-hash plugins');
  assert.deepEqual(V.parseHash('#3/.5/-7./4'), {zoom: 3, x: 0.5, y: -7, palette: 4, spiral: 'log'});
  const rejected = ['', '#', '#5', '#5/0', '#5/a/0', '#5/0/0/', '#-1/0/0', '#25/0/0', '#2.5/0/0', '#5/1e3/0',
    '#5/0/0/16/log', '#5/0/0/-1/log', '#5/0/0/1/linear', '#5/0/0/1/log/extra', '#5/Infinity/0', '#5/0/0/x/log'];
  for (const hash of rejected) assert.equal(V.parseHash(hash), null, hash);
  assert.equal(V.parseHash('#3/0/0', 4, 24), null, 'below the least zoom');
});

test('tiles cut the plane at powers of two: right is ymin, down is xmin', () => {
  const cases = [
    [[0, 0, 0], {xmin: 0, ymin: 0, width: 65536}],
    [[8, 3, -5], {xmin: -1280, ymin: 768, width: 256}],
    [[16, -1, -1], {xmin: -1, ymin: -1, width: 1}],
    [[24, -1, 2], {xmin: 2 / 256, ymin: -1 / 256, width: 1 / 256}],
  ];
  for (const [[z, x, y], window] of cases) assert.deepEqual(V.tileWindow(z, x, y), window, `${z}/${x}/${y}`);
  const limit = 2 ** 24;
  assert.ok(V.tileIndexValid(limit - 1, -(limit - 1)));
  assert.ok(!V.tileIndexValid(limit, 0) && !V.tileIndexValid(0, -limit));
  assert.equal(V.tileUrlTemplate(12, 'lin'), 'tiles/12/lin/{z}/{x}/{y}{r}.png');
});

test('render sizes run from 512 to the server\'s limit', () => {
  assert.deepEqual(V.renderSizes(8192), [512, 1024, 2048, 4096, 8192]);
  assert.deepEqual(V.renderSizes(3000), [512, 1024, 2048, 3000]);
  assert.deepEqual(V.renderSizes(512), [512]);
  assert.deepEqual(V.renderSizes(300), [300]);
  assert.deepEqual(V.renderSizes(100000).slice(-2), [32768, 65535]);
});

test('the scale bar is a round number of world units that fits', () => {
  const cases = [[5, 120, 500, '500'], [0, 120, 20000, '20000'], [24, 120, 0.001, '0.001'], [8, 100, 100, '100'],
    [8, 99, 50, '50'], [8, 200, 200, '200']];
  for (const [zoom, maxPixels, units, label] of cases) {
    const bar = V.scaleBar(zoom, maxPixels);
    assert.equal(bar.units, units, `zoom ${zoom}`);
    assert.equal(bar.label, label);
    assert.equal(bar.pixels, units / V.unitsPerPixel(zoom));
    assert.ok(bar.pixels <= maxPixels && bar.pixels > maxPixels / 2.5);
  }
});

test('palettes follow the map command\'s colour rules', () => {
  const at = (type, index) => V.palette(type)[index];
  const cases = [
    [0, 0, [0, 0, 0]], [0, 255, [255, 255, 255]],
    [1, 3, [0, 1, 73]], [1, 100, [0, 85, 170]], [1, 131, [0, 131, 201]], [1, 132, [240, 240, 64]],
    [1, 136, [80, 212, 18]], [1, 199, [17, 149, 49]], [1, 200, [0, 148, 40]], [1, 248, [184, 248, 224]],
    [1, 255, [231, 243, 247]],
    [2, 149, [0, 128, 255]], [2, 150, [255, 240, 44]], [2, 155, [39, 187, 249]], [2, 162, [158, 160, 162]],
    [3, 155, [240, 240, 64]], [3, 161, [222, 240, 88]], [3, 162, [32, 180, 0]], [3, 181, [13, 161, 19]],
    [4, 131, [131, 0, 201]], [4, 136, [212, 80, 18]], [4, 200, [148, 0, 50]], [4, 239, [109, 0, 69]],
    [4, 240, [228, 216, 232]],
    [5, 131, [0, 0, 100]], [5, 132, [48, 180, 48]],
    [6, 2, [128, 128, 128]], [6, 122, [128, 128, 128]], [6, 132, [64, 64, 64]], [6, 145, [192, 192, 192]],
    [6, 255, [192, 192, 192]], [6, 0, [255, 255, 255]], [6, 1, [255, 255, 255]], [6, 136, [255, 255, 255]],
    [6, 144, [255, 255, 255]],
    [15, 0, [177, 15, 22]], [15, 1, [10, 217, 174]], [15, 2, [46, 74, 54]], [15, 3, [128, 255, 99]],
    [15, 255, [92, 37, 81]],
  ];
  for (const [type, index, colour] of cases) assert.deepEqual(at(type, index), colour, `palette ${type}[${index}]`);
  for (let type = 0; type < 16; ++type) {
    const colours = V.palette(type);
    assert.equal(colours.length, 256);
    for (const c of colours) assert.ok(c.every((v) => Number.isInteger(v) && v >= 0 && v <= 255), `palette ${type}`);
    if (type >= 7 && type <= 14) assert.ok(colours.every((c) => c.join() === '0,0,0'), `palette ${type} is black`);
  }
  const arctic = V.palette(2);
  const alien = V.palette(3);
  for (let i = 0; i < 256; ++i) {
    const same = arctic[i].join() === alien[i].join();
    assert.equal(same, i <= 154 || i >= 182, `arctic and alien at ${i}`);
  }
  assert.equal(V.fnv32a([]), 2166136261);
  assert.equal(V.fnv32a([...'a'].map((c) => c.charCodeAt(0))), 0xe40c292c);
});

test('a mangled permalink keeps what it can and says what it changed', () => {
  const cases = [
    // hash, view kept (null: none), notice pattern
    ['#30/0/0/1/log', {zoom: 24, x: 0, y: 0, palette: 1, spiral: 'log'}, /Zoom 30 is outside 0 to 24: showing zoom 24/],
    ['#5/0/0/99/log', {zoom: 5, x: 0, y: 0, palette: 1, spiral: 'log'}, /no palette 99/],
    ['#7/12.5/-3/4/spin', {zoom: 7, x: 12.5, y: -3, palette: 4, spiral: 'log'}, /no spiral spin/],
    ['#-3/1/2/3/lin', {zoom: 0, x: 1, y: 2, palette: 3, spiral: 'lin'}, /showing zoom 0/],
    ['#2.6/1/2', {zoom: 3, x: 1, y: 2, palette: 1, spiral: 'log'}, /whole zooms: showing zoom 3/],
    ['#8/0/0/1/log/3d/120/190/500', {zoom: 8, x: 0, y: 0, palette: 1, spiral: 'log',
      three: {pitch: 85, bearing: -170, exaggeration: 20}}, /brought into range/],
    ['#abc', null, /#abc is not a view/],
    ['#5/0', null, /not a view/],
    ['#5/x/0/1/log', null, /not a view/],
    ['#5/Infinity/0', null, /not a view/],
  ];
  for (const [hash, view, pattern] of cases) {
    const read = V.readHash(hash);
    assert.deepEqual(read.view, view, hash);
    assert.equal(read.notices.length, 1, hash);
    assert.match(read.notices[0], pattern, hash);
  }
  for (const hash of ['#5/0/0/1/log', '', '#']) assert.deepEqual(V.readHash(hash).notices, [], `no notice for ${hash}`);
});

test('the permalink carries the 3D view and hillshade, and reads back', () => {
  const cases = [
    [{zoom: 8, x: 0, y: 0, palette: 1, spiral: 'log', hillshade: true}, '#8/0/0/1/log/shade'],
    [{zoom: 9.25, x: -100, y: 7, palette: 3, spiral: 'lin', three: {pitch: 60, bearing: -20, exaggeration: 2.5}},
      '#9.25/-100.0/7.0/3/lin/3d/60/-20/2.5'],
    [{zoom: 10, x: 1.5, y: 2.5, palette: 15, spiral: 'log', three: {pitch: 0, bearing: 180, exaggeration: 0.1},
      hillshade: true}, '#10/1.5/2.5/15/log/3d/0/180/0.1/shade'],
  ];
  for (const [view, hash] of cases) {
    assert.equal(V.formatHash(view), hash);
    const back = V.parseHash(hash);
    assert.deepEqual(back, view, hash);
  }
  assert.equal(V.formatHash({zoom: 8.123, x: 0, y: 0, palette: 1, spiral: 'log',
    three: {pitch: 45.04, bearing: -0.01, exaggeration: 1}}), '#8.12/0/0/1/log/3d/45/0/1');
  for (const hash of ['#8.5/0/0/1/log', '#8/0/0/1/log/3d/60/0', '#8/0/0/3d/60/0/1', '#8/0/0/1/log/3d/a/0/1',
    '#8/0/0/1/log/shade/3d/60/0/1', '#8/0/0/1/log/3d/60/-180/1']) {
    assert.equal(V.parseHash(hash), null, hash);
  }
  assert.equal(V.normaliseBearing(-180), 180);
  assert.equal(V.normaliseBearing(190), -170);
  assert.equal(V.normaliseBearing(720), 0);
});

test('explorer tiles sit at the centre of the web-map world', () => {
  const K = V.WEB_ZOOM_OFFSET;
  // The explorer's offset (the default) and the small offsets of pyramid archives.
  for (const k of [undefined, 1, 3]) {
    const Kk = k === undefined ? K : k;
    const cases = [
      [[0, 0, 0], [Kk, 2 ** (Kk - 1), 2 ** (Kk - 1)]],
      [[0, -1, -1], [Kk, 2 ** (Kk - 1) - 1, 2 ** (Kk - 1) - 1]],
      [[8, 3, -5], [8 + Kk, 3 + 2 ** (7 + Kk), -5 + 2 ** (7 + Kk)]],
      [[24 - Kk, -(2 ** 23), 2 ** 23 - 1], [24, 0, 2 ** 24 - 1]],
    ];
    for (const [[z, x, y], [wz, wx, wy]] of cases) {
      assert.deepEqual(V.webTileOf(z, x, y, k), {z: wz, x: wx, y: wy}, `${z}/${x}/${y} K ${Kk}`);
      assert.deepEqual(V.explorerTileOf(wz, wx, wy, k), {z, x, y});
      // The web tile's square of Web Mercator is the explorer tile's window.
      const window = V.tileWindow(z, x, y);
      const corner = V.mercatorToPlane(wx / 2 ** wz, wy / 2 ** wz, k);
      assert.deepEqual([corner.x, corner.y], [window.xmin, window.ymin], `corner of ${z}/${x}/${y} K ${Kk}`);
      const back = V.planeToMercator(window.xmin, window.ymin, k);
      assert.deepEqual([back.mx, back.my], [wx / 2 ** wz, wy / 2 ** wz], `mercator of ${z}/${x}/${y} K ${Kk}`);
    }
    assert.equal(V.explorerTileOf(Kk - 1, 0, 0, k), null, 'no explorer tile above zoom 0');
    for (const z of [0, 5.5, 16]) assert.equal(V.planeZoom(V.webMapZoom(z, k), k), z);
    assert.equal(512 * 2 ** V.webMapZoom(3, k) / V.webWorldUnits(k), 1 / V.unitsPerPixel(3));
    assert.ok(Math.abs(V.metresPerUnit(k) * V.webWorldUnits(k) - 40075016.68557849) < 1e-6);
  }
  assert.equal(V.explorerTileOf(K - 1, 0, 0), null, 'no explorer tile above zoom 0');
  assert.equal(V.WEB_PLANE_REACH, 2 ** (15 + K));
  assert.deepEqual(V.planeToMercator(0, 0), {mx: 0.5, my: 0.5});
  assert.deepEqual(V.mercatorToPlane(0, 1), {x: V.WEB_PLANE_REACH, y: -V.WEB_PLANE_REACH});
  // The same number of screen pixels per unit in both views.
  for (const z of [0, 5.5, 16]) assert.equal(V.planeZoom(V.webMapZoom(z)), z);
  assert.equal(512 * 2 ** V.webMapZoom(3) / (2 * V.WEB_PLANE_REACH), 1 / V.unitsPerPixel(3));
  assert.equal(V.explorerTileUrl(`http://h:1/web/tiles/3/lin/${K + 2}/${2 ** (K + 1) - 1}/${2 ** (K + 1)}.png`),
      'http://h:1/tiles/3/lin/2/-1/0.png');
  assert.equal(V.explorerTileUrl(`http://h:1/web/dem/log/${K}/0/${2 ** K - 1}@2x.png`),
      `http://h:1/dem/log/0/${-(2 ** (K - 1))}/${2 ** (K - 1) - 1}@2x.png`);
  assert.equal(V.explorerTileUrl(`http://h:1/web/dem/log/${K - 1}/0/0.png`), null);
  assert.equal(V.explorerTileUrl('http://h:1/tiles/1/log/0/0/0.png'), null);
  assert.ok(Math.abs(V.METRES_PER_UNIT * 2 * V.WEB_PLANE_REACH - 40075016.68557849) < 1e-6);
});

test('the 3D camera shows a view and gives it back, in a form the permalink reads', () => {
  // Views as the permalink holds them, on the explorer's grid and on archives' offsets.
  const views = [
    {zoom: 9, x: 0, y: 0, three: {pitch: 60, bearing: 0, exaggeration: 1}},
    {zoom: 11.25, x: -123.5, y: 456.5, three: {pitch: 20, bearing: 30, exaggeration: 2.5}},
    {zoom: 3.5, x: 70144, y: -512, three: {pitch: 85, bearing: 180, exaggeration: 0.1}},
  ];
  for (const k of [undefined, 2, 5]) {
    for (const view of views) {
      const camera = V.webCamera(view, k);
      assert.deepEqual(V.cameraView(camera, view.three.exaggeration, k), view, `${JSON.stringify(view)} K ${k}`);
    }
    // A 2D view is seen from straight above.
    const above = V.webCamera({zoom: 5, x: 1, y: 2}, k);
    assert.deepEqual([above.pitch, above.bearing], [0, 0]);
    assert.deepEqual(V.cameraView(above, 1, k), {zoom: 5, x: 1, y: 2, three: {pitch: 0, bearing: 0, exaggeration: 1}});
  }
  // What MapLibre reports as it moves: any zoom, bearings past 180 and -180 itself.
  const cameras = [
    [{mx: 0.5, my: 0.5, zoom: 16.123456, pitch: 45.04, bearing: -180}, '#9.12/0.0/0.0/1/log/3d/45/180/2'],
    [{mx: 0.25, my: 0.75, zoom: 7, pitch: 0, bearing: 190}, `#0/${2 ** 22}/${-(2 ** 22)}/1/log/3d/0/-170/2`],
    [{mx: 0.5, my: 0.5, zoom: 10.5, pitch: 85, bearing: -0.04}, '#3.5/0/0/1/log/3d/85/0/2'],
  ];
  for (const [camera, hash] of cameras) {
    const view = Object.assign(V.cameraView(camera, 2), {palette: 1, spiral: 'log'});
    assert.equal(V.formatHash(view), hash);
    assert.ok(V.parseHash(hash), `${hash} reads back`);
  }
});

test('the 3D style drapes the palette tiles over the elevation tiles\' terrain, in metres per plane unit', () => {
  const palette = {url: 'pmtiles://h/tiles.pmtiles', tileSize: 256};
  const dem = {tiles: ['http://h/web/dem/log/{z}/{x}/{y}.png'], tileSize: 256, minzoom: 8, maxzoom: 24};
  const flat = V.terrainStyle({palette, exaggeration: 1});
  assert.deepEqual(Object.keys(flat.sources), ['palette'], 'without elevation tiles the map lies flat');
  assert.equal(flat.terrain, undefined);
  assert.deepEqual(flat.sources.palette, {type: 'raster', url: 'pmtiles://h/tiles.pmtiles', tileSize: 256});
  const draped = flat.layers.find((layer) => layer.source === 'palette');
  assert.equal(draped.paint['raster-resampling'], 'nearest', 'the palette tiles\' pixels stay exact');
  for (const k of [undefined, 2]) {
    for (const exaggeration of [0.1, 1, 20]) {
      const style = V.terrainStyle({palette, dem, exaggeration, k});
      assert.deepEqual(style.sources.terrain, Object.assign({type: 'raster-dem', encoding: 'terrarium'}, dem));
      assert.equal(style.terrain.source, 'terrain');
      // Exaggeration 1: a height of one plane unit stands as high as one unit of the world is long.
      const metres = style.terrain.exaggeration * V.webWorldUnits(k) / 40075016.68557849;
      assert.ok(Math.abs(metres - exaggeration) < 1e-12, `K ${k}, exaggeration ${exaggeration}: ${metres}`);
      assert.deepEqual(V.terrainOf(exaggeration, k), style.terrain);
      assert.ok(!style.layers.some((layer) => layer.type === 'hillshade'), 'no shading unless asked');
    }
  }
  for (const [hillshade, visibility] of [[true, 'visible'], [false, 'none']]) {
    const style = V.terrainStyle({palette, dem, hillshade, exaggeration: 1});
    const shade = style.layers.find((layer) => layer.type === 'hillshade');
    assert.equal(shade.layout.visibility, visibility);
    assert.deepEqual(style.sources[shade.source], style.sources.terrain);
    assert.notEqual(shade.source, 'terrain', 'shading reads a source of its own, not the terrain\'s');
    // Its strength falls from zoom 3 to zoom 6, in the web map's zooms.
    const [kind, , , low, lowStrength, high, highStrength] = shade.paint['hillshade-exaggeration'];
    assert.deepEqual([kind, low, high], ['interpolate', V.webMapZoom(3), V.webMapZoom(6)]);
    assert.ok(lowStrength > highStrength);
  }
});

test('go to reads coordinates and map commands as the shell and terragram do', () => {
  const cases = [
    ['12.5 -3', {kind: 'point', x: 12.5, y: -3}],
    [' -1e3, 2000 7', {kind: 'point', x: -1000, y: 2000, zoom: 7}],
    ['m3a out.png -100 -10 25 64', {kind: 'window', xmin: -100, ymin: -10, width: 25, palette: 3, spiral: 'lin'}],
    ['M3A out.png -100 -10 25 64', {kind: 'window', xmin: -100, ymin: -10, width: 25, palette: 3, spiral: 'lin'}],
    ['mA - 0 0 1 8', {kind: 'window', xmin: 0, ymin: 0, width: 1, palette: 1, spiral: 'lin'}],
    ['x mA - 0 0 1 8', {kind: 'window', xmin: 0, ymin: 0, width: 1, palette: 10, spiral: 'log'}],
    ["terragram 'x mFa terragram-view.png 0.1 -7.25 33.3 512'",
      {kind: 'window', xmin: Math.fround(0.1), ymin: -7.25, width: Math.fround(33.3), palette: 15, spiral: 'lin'}],
    ['./build/terragram "m sample.png -2000 -2000 4000 1024"',
      {kind: 'window', xmin: -2000, ymin: -2000, width: 4000, palette: 1, spiral: 'log'}],
    ['map a.png 100 10 -25 64', {kind: 'window', xmin: 100, ymin: 10, width: -25, palette: 1, spiral: 'log'}],
  ];
  for (const [text, expected] of cases) assert.deepEqual(V.parseGoTo(text), expected, text);
  for (const text of ['', 'hello', '1', 'm a.png 1 2 3', 'm a.png 1 2 0 8', 'm a.png x 2 3 8', 'e a b c d e',
    "terragram 'm a.png 1 2 3 4' extra", "terragram 'm a.png 1 2", '1 2 30', 'm a.png 1e39 0 1 8']) {
    assert.ok(V.parseGoTo(text).error, `refused: ${text}`);
  }
  assert.deepEqual(V.windowSquare({xmin: 100, ymin: 10, width: -25}), {top: 75, left: -15, bottom: 100, right: 10});
  assert.deepEqual(V.shellWords(`a 'b c' "d\\"e" f\\ g`), ['a', 'b c', 'd"e', 'f g']);
  assert.equal(V.shellWords("'open"), null);
});

test('notices: the reachable plane, and where single precision turns the map blocky', () => {
  assert.equal(V.reachAtZoom(0), 2 ** 40);
  assert.equal(V.reachAtZoom(24), 65536);
  assert.equal(V.float32Step(1), 2 ** -23);
  assert.equal(V.float32Step(-3e6), 0.25);
  assert.equal(V.float32Step(0), 2 ** -149);
  // At zoom 16 a pixel is 1/256 unit, float32's step from 2^16 on is 1/128.
  assert.ok(!V.blockyAt(65535, 0, 16) && V.blockyAt(0, 65536, 16) && V.blockyAt(0, -65536, 16));
  assert.ok(!V.blockyAt(-2000, 2000, 8) && V.blockyAt(1e9, 0, 8));
});

test('heightmap downloads and their terragram-export command name the same window', () => {
  const render = {xmin: Math.fround(-0.1), ymin: 2000, width: 4000, size: 1025, spiral: 'lin', palette: 3};
  assert.equal(V.heightsUrl(render, 'png'), 'heights.png?xmin=-0.1&ymin=2000&width=4000&size=1025&spiral=lin');
  assert.equal(V.heightsUrl(render, 'tif'), 'heights.tif?xmin=-0.1&ymin=2000&width=4000&size=1025&spiral=lin');
  assert.equal(V.exportCommand(render, 'tif'),
      'terragram-export heightmap terragram-heights.tif -0.1 2000 4000 1025 --spiral lin');
  assert.equal(V.exportCommand(render, 'png', '/opt/my build/terragram-export'),
      "'/opt/my build/terragram-export' heightmap terragram-heights.png -0.1 2000 4000 1025 --spiral lin");
  assert.throws(() => V.heightsUrl(render, 'jpg'), RangeError);
  assert.throws(() => V.exportCommand({...render, size: 0}, 'png'), RangeError);
});

test('the terrarium encoding and the quantisation the legend shows', () => {
  assert.equal(V.terrariumHeight(128, 0, 0), 0);
  assert.equal(V.terrariumHeight(128, 137, 128), 137.5);
  assert.equal(V.terrariumHeight(127, 116, 0), -140);
  const cases = [[-3, 0], [0.49, 0], [0.7, 0], [1, 1], [1.9, 1], [137.99, 137], [254.4, 254], [254.5, 254],
    [254.6, 255], [460, 255], [NaN, 0]];
  for (const [height, index] of cases) assert.equal(V.quantise(height), index, `${height}`);
  const legend = V.legendRows(4);
  assert.equal(legend.rows.length, 256);
  assert.deepEqual(legend.rows[0], {index: 255, colour: V.palette(4)[255]});
  assert.deepEqual(legend.rows[255], {index: 0, colour: V.palette(4)[0]});
});

test('the picker shows the eight black palettes as one entry', () => {
  const entries = V.paletteEntries();
  assert.deepEqual(entries.map((e) => e.types[0]), [0, 1, 2, 3, 4, 5, 6, 7, 15]);
  assert.deepEqual(entries[7], {types: [7, 8, 9, 10, 11, 12, 13, 14], name: 'Black'});
  assert.deepEqual(entries.flatMap((e) => e.types), [...Array(16).keys()]);
});

test('a site that cannot read its files says what is wrong and how to serve the folder', () => {
  const cases = [
    // [what the page met, null or [words the text holds], serve command?]
    [{file: 'tiles.pmtiles', status: 206, ranged: true}, null, false],
    [{file: 'tiles.pmtiles', status: 200, ranged: false}, ['whole of tiles.pmtiles', 'range requests',
      'not python3 -m http.server', `http://127.0.0.1:${V.SERVE_PORT}/`], true],
    [{file: 'dem.pmtiles', status: 404, ranged: false}, ['dem.pmtiles is missing', 'HTTP 404', 'copy the whole folder'],
      false],
    [{file: 'site.json', status: 403, ranged: false}, ['HTTP 403 for site.json'], false],
    [{opened: 'file', folder: '/home/a b/it\'s site'}, ['file://', 'range requests', 'nginx'], true],
  ];
  for (const [met, words, serve] of cases) {
    const problem = V.servingProblem(met);
    if (words === null) {
      assert.equal(problem, null, JSON.stringify(met));
      continue;
    }
    for (const w of words) assert.ok(problem.text.includes(w), `${JSON.stringify(met)}: "${w}" in ${problem.text}`);
    assert.equal(problem.command !== null, serve, JSON.stringify(met));
    if (!serve) continue;
    // The command goes to the folder as a shell reads it, then starts nginx
    // on the port the text names, with the stock types and nothing else.
    const folder = met.folder || '/path/to/site';
    const words2 = V.shellWords(problem.command);
    assert.deepEqual(words2.slice(0, 3), ['cd', folder, '&&']);
    assert.equal(words2[3], 'printf');
    assert.match(words2[4], new RegExp(`listen 127\\.0\\.0\\.1:${V.SERVE_PORT};`));
    assert.match(words2[4], /include \/etc\/nginx\/mime\.types;/);
    assert.doesNotMatch(words2[4], /types \{/);
    assert.deepEqual(words2.slice(-5), ['nginx', '-e', 'stderr', '-c', '/tmp/terragram-site.conf']);
  }
});

test('the legend\'s end bands: the clipped indices, countable on screen only when their colour is theirs alone', () => {
  // [palette, high countable, low countable]: Natural's ends are colours of
  // their own; Contour's white and Two-tone's blue and green are shared;
  // the black palettes are one colour.
  const cases = [[1, true, true], [0, true, true], [6, false, false], [5, false, false], [9, false, false]];
  for (const [type, high, low] of cases) {
    const [top, bottom] = V.legendEnds(type);
    assert.deepEqual([top.index, top.label, bottom.index, bottom.label], [255, '≥ 255', 0, '≤ 0']);
    assert.deepEqual(top.colour, V.palette(type)[255]);
    assert.deepEqual(bottom.colour, V.palette(type)[0]);
    assert.deepEqual([top.countable, bottom.countable], [high, low], `palette ${type}`);
  }
  const shares = [[0, 100, '0%'], [1, 1000, '< 1%'], [5, 1000, '1%'], [24, 100, '24%'], [999, 1000, '> 99%'],
    [100, 100, '100%'], [0, 0, '']];
  for (const [count, total, text] of shares) assert.equal(V.shareText(count, total), text, `${count}/${total}`);
});

test('the part of a tile a window covers, in tile pixels', () => {
  const sample = V.windowSquare({xmin: -2000, ymin: -2000, width: 4000});
  const cases = [
    // zoom 3: tiles of 8192 units; tile 0/0 holds the window's lower right
    // quarter, 2000 units = 62.5 pixels (to 63) from its top left corner;
    // tile -1/-1 the upper left one, from 193.5 (to 194).
    [[3, 0, 0], sample, {left: 0, top: 0, right: 63, bottom: 63}],
    [[3, -1, -1], sample, {left: 194, top: 194, right: 256, bottom: 256}],
    // x is the column (ymin), y the row (xmin).
    [[3, -1, 0], sample, {left: 194, top: 0, right: 256, bottom: 63}],
    // a tile inside the window is whole.
    [[6, 0, 0], sample, {left: 0, top: 0, right: 256, bottom: 256}],
    // a tile beside it is empty.
    [[6, 2, 0], sample, {left: 0, top: 0, right: 0, bottom: 256}],
    // a window from a negative width covers the square below its corner.
    [[7, 0, 0], V.windowSquare({xmin: 300, ymin: 300, width: -100}), {left: 100, top: 100, right: 150, bottom: 150}],
  ];
  for (const [[z, x, y], square, want] of cases) assert.deepEqual(V.windowInTile(z, x, y, square), want, `${z}/${x}/${y}`);
});

test('hillshade: lit from the north-west quarter, never black on a lit slope, softer as the ground steepens', () => {
  const flat = V.shadeGrey(0, 0);
  assert.equal(flat, Math.round(255 * Math.sin(Math.PI / 4)));
  // [east, south] pairs that face the light against those that face away:
  // rising to the east faces west, rising to the east and south faces
  // north-west. (Slopes facing north and south are both lit along their
  // contour, from the west, and shade alike.)
  const facing = [[[1, 0], [-1, 0]], [[1, 1], [-1, -1]], [[0.3, 0], [-0.3, 0]], [[1, 0.5], [-1, -0.5]]];
  assert.ok(Math.abs(V.shadeGrey(0, 1) - V.shadeGrey(0, -1)) <= 1);
  for (const [lit, away] of facing) {
    assert.ok(V.shadeGrey(...lit) > V.shadeGrey(...away), `${lit} brighter than ${away}`);
  }
  // A slope lit along its contour darkens only with its steepness; even
  // at 60 degrees it is far from black (the multidirectional weighting).
  const across = (slope) => V.shadeGrey(slope * Math.cos(Math.PI / 4), -slope * Math.sin(Math.PI / 4));
  assert.ok(across(0.2) > across(1) && across(1) > across(Math.tan(Math.PI / 3)), 'steeper is darker');
  assert.ok(across(Math.tan(Math.PI / 3)) > 51, `a 60 degree slope: ${across(Math.tan(Math.PI / 3))}`);
  for (const [e, s] of [[50, 0], [0, -50], [1e9, 1e9], [-3, 2]]) {
    const g = V.shadeGrey(e, s);
    assert.ok(Number.isInteger(g) && g >= 0 && g <= 255, `${e}, ${s}: ${g}`);
  }
  // The strength falls as the terrain's steps per pixel grow: strongest
  // deep in, weakest zoomed out, the same past zoom 12.
  for (let z = 1; z <= 12; ++z) assert.ok(V.hillshadeStrength(z) > V.hillshadeStrength(z - 1), `zoom ${z}`);
  assert.equal(V.hillshadeStrength(20), V.hillshadeStrength(12));
  assert.equal(V.hillshadeStrength(-1), V.hillshadeStrength(0));
});

test('the 3D view opens with less exaggeration deeper in, the same past its terrain\'s deepest zoom', () => {
  let previous = Infinity;
  for (let z = 0; z <= V.RELIEF_DEM_MAX_ZOOM; ++z) {
    const e = V.openingExaggeration(z);
    assert.ok(e < previous && e >= V.MIN_EXAGGERATION && e <= V.MAX_EXAGGERATION, `zoom ${z}: ${e}`);
    // Two decimals, which the permalink keeps.
    assert.equal(V.parseHash(V.formatHash({zoom: z, x: 0, y: 0, palette: 1, spiral: 'log',
      three: {pitch: 60, bearing: 0, exaggeration: e}})).three.exaggeration, e);
    previous = e;
  }
  for (const z of [V.RELIEF_DEM_MAX_ZOOM + 1, 12, 16, 8.4]) {
    assert.equal(V.openingExaggeration(z), V.openingExaggeration(V.RELIEF_DEM_MAX_ZOOM), `zoom ${z}`);
  }
  // Exaggeration 1 at zoom 3 would raise the median slope well past 30
  // degrees: the opening value is below 1 there, above it at zoom 0.
  assert.ok(V.openingExaggeration(3) < 1 && V.openingExaggeration(0) > 1);
});

test('the 3D view of a window covers what lies outside it', () => {
  const palette = {tiles: ['t/{z}/{x}/{y}.png'], tileSize: 256};
  const cases = [[{xmin: -2000, ymin: -2000, width: 4000}, 1], [{xmin: 70144, ymin: -512, width: 512}, 2],
    [{xmin: 300, ymin: 300, width: -100}, 8]];
  for (const [window, k] of cases) {
    const square = V.windowSquare(window);
    const style = V.terrainStyle({palette, exaggeration: 1, square, k});
    const layer = style.layers[style.layers.length - 1];
    assert.deepEqual([layer.id, layer.type, layer.source], ['outside', 'fill', 'outside']);
    assert.equal(layer.paint['fill-color'], style.layers[0].paint['background-color']);
    const [world, hole] = style.sources.outside.data.geometry.coordinates;
    assert.equal(world.length, 5);
    // The hole's corners are the square's, back through Web Mercator.
    const back = hole.map(([lng, lat]) => {
      const mx = (lng + 180) / 360;
      const my = (1 - Math.log(Math.tan(Math.PI / 4 + (lat * Math.PI) / 360)) / Math.PI) / 2;
      const p = V.mercatorToPlane(mx, my, k);
      return [Math.round(p.x * 1000) / 1000, Math.round(p.y * 1000) / 1000];
    });
    assert.deepEqual(back, [[square.top, square.left], [square.bottom, square.left], [square.bottom, square.right],
      [square.top, square.right], [square.top, square.left]]);
  }
  assert.ok(!('outside' in V.terrainStyle({palette, exaggeration: 1}).sources), 'the explorer has no window');
});

test('the serve command in docs/export.md is the one the page gives', () => {
  const fs = require('node:fs');
  const path = require('node:path');
  const doc = fs.readFileSync(path.join(__dirname, '..', '..', 'docs', 'export.md'), 'utf8');
  assert.ok(doc.includes(`    ${V.serveCommand('/path/to/site')}\n`), 'docs/export.md shows the page\'s command');
  assert.ok(doc.includes(`http://127.0.0.1:${V.SERVE_PORT}/`));
});
