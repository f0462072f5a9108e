// The viewer's arithmetic, free of the page and of Leaflet so that node can
// test it: palettes, tile geometry, exact float32 printing, the terragram
// command line of a view, and the permalink fragment.
(function (root, factory) {
  'use strict';
  const api = factory();
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.TerragramView = api;
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  const TILE_PIXELS = 256;
  // A tile at zoom z is 2^(16 - z) world units wide.
  const ZOOM0_TILE_UNITS = 65536;
  const MAX_ZOOM = 24;
  // Tile indices the server accepts: |x|, |y| < 2^24.
  const TILE_INDEX_LIMIT = 16777216;
  const PALETTE_COUNT = 16;
  const SPIRALS = ['log', 'lin'];
  const MAX_TILE_SIZE_ARGUMENT = 65535;  // the map command reads an unsigned short

  function tileUnits(zoom) {
    return ZOOM0_TILE_UNITS / Math.pow(2, zoom);
  }

  function unitsPerPixel(zoom) {
    return tileUnits(zoom) / TILE_PIXELS;
  }

  // The map window of tile (z, x, y): screen right is the map's columns (its
  // ymin), screen down its rows (its xmin).
  function tileWindow(z, x, y) {
    const w = tileUnits(z);
    return {xmin: y * w, ymin: x * w, width: w};
  }

  function tileIndexValid(x, y) {
    return Math.abs(x) < TILE_INDEX_LIMIT && Math.abs(y) < TILE_INDEX_LIMIT;
  }

  // ---- palettes ----

  function fnv32a(bytes) {
    let h = 0x811c9dc5;
    for (const b of bytes) h = Math.imul(h ^ b, 0x01000193) >>> 0;
    return h >>> 0;
  }

  function naturalRamp(x) {
    return Math.floor(x / 3) + 4 * Math.floor((x * x) / 768);
  }

  const paletteRules = {
    0: (x) => [x, x, x],
    1: (x) => {
      if (x <= 131) return [0, naturalRamp(x), x + 70];
      if (x <= 135) return [240, 240, 64];
      if (x <= 199) return [216 - x, 348 - x, Math.floor((x - 100) / 2)];
      if (x <= 247) return [0, 348 - x, x - 160];
      if (x <= 251) return [x - 64, 248, x - 24];
      return [x - 24, x - 12, x - 8];
    },
    2: (x) => {
      if (x <= 148) return [0, 0, x + 77];
      if (x === 149) return [0, 128, 255];
      if (x <= 154) return [705 - 3 * x, 240, 4 * x - 556];
      if (x <= 161) return [194 - x, 342 - x, x + 94];
      return [x - 4, x - 2, x];
    },
    3: (x) => {
      if (x <= 148) return [0, 0, x + 77];
      if (x === 149) return [0, 128, 255];
      if (x <= 161) return [705 - 3 * x, 240, 4 * x - 556];
      if (x <= 181) return [194 - x, 342 - x, x - 162];
      return [x - 4, x - 2, x];
    },
    4: (x) => {
      if (x <= 131) return [naturalRamp(x), 0, x + 70];
      if (x <= 135) return [240, 240, 64];
      if (x <= 199) return [348 - x, 216 - x, Math.floor((x - 100) / 2)];
      if (x <= 239) return [348 - x, 0, Math.floor((x - 100) / 2)];
      return [x - 12, x - 24, x - 8];
    },
    5: (x) => (x <= 131 ? [0, 0, 100] : [48, 180, 48]),
    6: (x) => {
      if (x >= 132 && x <= 135) return [64, 64, 64];
      if (x <= 131 && (x - 132) % 10 === 0) return [128, 128, 128];
      if (x >= 136 && (x - 135) % 10 === 0) return [192, 192, 192];
      return [255, 255, 255];
    },
  };

  function hashedPalette() {
    const colours = [];
    let h = 0xffffffff;
    for (let x = 0; x < 256; ++x) {
      h = fnv32a([h & 255, (h >>> 8) & 255, (h >>> 16) & 255, h >>> 24]);
      colours.push([h & 255, (h >>> 8) & 255, (h >>> 16) & 255]);
    }
    return colours;
  }

  // 256 [r, g, b] colours of a palette type; types 7 to 14 are black.
  function palette(type) {
    if (type === 15) return hashedPalette();
    const rule = paletteRules[type] || (() => [0, 0, 0]);
    const colours = [];
    for (let x = 0; x < 256; ++x) colours.push(rule(x));
    return colours;
  }

  const PALETTE_NAMES = ['Greyscale', 'Natural', 'Arctic', 'Alien', 'Weird', 'Two-tone', 'Contour'];

  function paletteName(type) {
    if (type < PALETTE_NAMES.length) return PALETTE_NAMES[type];
    if (type === 15) return 'Hashed';
    return 'Black';
  }

  // ---- exact single-precision numbers ----

  const bigAbs = (v) => (v < 0n ? -v : v);
  const bitLength = (v) => (v === 0n ? 0 : v.toString(2).length);

  // The float32 nearest to a decimal text (ties to even), as C++ stream
  // extraction of a float reads it; null for text that is not a plain
  // decimal number. Exact: no detour through double, whose rounding could
  // land a near-tie on the wrong side.
  function decimalToFloat32(text) {
    const m = /^([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?$/.exec(text);
    if (!m || (m[2] === '' && (m[3] === undefined || m[3] === ''))) return null;
    const negative = m[1] === '-';
    const fraction = m[3] || '';
    const digits = BigInt((m[2] || '') + fraction || '0');
    const exponent10 = (m[4] ? parseInt(m[4], 10) : 0) - fraction.length;
    if (digits === 0n) return negative ? -0 : 0;
    if (exponent10 > 60) return negative ? -Infinity : Infinity;
    if (exponent10 < -120 - fraction.length - (m[2] || '').length) return negative ? -0 : 0;
    let num = digits;
    let den = 1n;
    if (exponent10 >= 0) num *= 10n ** BigInt(exponent10);
    else den = 10n ** BigInt(-exponent10);
    // value = num / den = q * 2^e with 2^23 <= q < 2^24, or the subnormal scale
    let e = bitLength(num) - bitLength(den) - 24;
    for (;;) {
      if (e < -149) e = -149;
      const scaledNum = e >= 0 ? num : num << BigInt(-e);
      const scaledDen = e >= 0 ? den << BigInt(e) : den;
      let q = scaledNum / scaledDen;
      const twiceRemainder = 2n * (scaledNum - q * scaledDen);
      if (q >= 1n << 24n) {
        ++e;
        continue;
      }
      if (q < 1n << 23n && e > -149) {
        --e;
        continue;
      }
      if (twiceRemainder > scaledDen || (twiceRemainder === scaledDen && (q & 1n) === 1n)) ++q;
      const value = Number(q) * Math.pow(2, e);
      const rounded = value > 3.4028234663852886e38 ? Infinity : value;
      return negative ? -rounded : rounded;
    }
  }

  // The shortest decimal that reads back as exactly the float32 value v
  // (v must already be a float32, e.g. from Math.fround).
  function float32String(v) {
    if (!Number.isFinite(v) || Math.fround(v) !== v) throw new RangeError(`not a finite float32: ${v}`);
    if (v === 0) return Object.is(v, -0) ? '-0' : '0';
    for (let p = 1; p <= 9; ++p) {
      const text = Number(v.toPrecision(p)).toString();
      if (decimalToFloat32(text) === v) return text;
    }
    return v.toPrecision(9);
  }

  // ---- the view as a terragram command ----

  const DEFAULT_OUTPUT = 'terragram-view.png';

  function niceStep(units) {
    return Math.pow(10, Math.floor(Math.log10(units)));
  }

  // The square window covering a view (rows top..bottom, columns
  // left..right), its edges on a decimal grid no coarser than one screen
  // pixel so that the numbers stay short. Returns float32 values.
  function windowCoveringView(view, pixelUnits) {
    const step = niceStep(pixelUnits);
    const side = Math.max(view.bottom - view.top, view.right - view.left);
    const centreRow = (view.top + view.bottom) / 2;
    const centreColumn = (view.left + view.right) / 2;
    // The tiny nudge keeps a grid line that arrives as 100.09999999 on 100.1.
    const xmin = Math.floor((centreRow - side / 2) / step + 1e-9) * step;
    const ymin = Math.floor((centreColumn - side / 2) / step + 1e-9) * step;
    const reach = Math.max(view.bottom - xmin, view.right - ymin);
    const width = Math.ceil(reach / step - 1e-9) * step;
    // + 0 turns a minus zero into zero: both give the same map, zero reads better.
    return {
      xmin: Math.fround(xmin) + 0,
      ymin: Math.fround(ymin) + 0,
      width: Math.fround(width) + 0,
    };
  }

  function paletteDigit(type) {
    return type.toString(16).toUpperCase();
  }

  // The command word that selects palette and spiral. The shell lowercases
  // a typed word, so palettes 10 to 15 (capital hex digits) go through the
  // execute command, which hands the word on as written; a final 'a'
  // selects the linear spiral.
  function mapCommandWords(type, spiral) {
    if (!(Number.isInteger(type) && type >= 0 && type < PALETTE_COUNT)) throw new RangeError(`palette ${type}`);
    if (!SPIRALS.includes(spiral)) throw new RangeError(`spiral ${spiral}`);
    const word = 'm' + paletteDigit(type) + (spiral === 'lin' ? 'a' : '');
    return type >= 10 ? ['x', word] : [word];
  }

  function shellQuote(text) {
    if (/^[A-Za-z0-9_@%+=:,./-]+$/.test(text)) return text;
    return "'" + text.replace(/'/g, "'\\''") + "'";
  }

  function checkedSize(size) {
    if (!(Number.isInteger(size) && size >= 1 && size <= MAX_TILE_SIZE_ARGUMENT)) throw new RangeError(`size ${size}`);
    return size;
  }

  // A shell command line that renders the window with the map command.
  function commandLine(render, program = 'terragram', output = DEFAULT_OUTPUT) {
    // The output name is one token of terragram's own command line as well.
    if (!/^[A-Za-z0-9_.,+=@%/-]+$/.test(output) || output === '-') throw new RangeError(`output name ${output}`);
    const words = mapCommandWords(render.palette, render.spiral).concat([
      output, float32String(render.xmin), float32String(render.ymin), float32String(render.width),
      String(checkedSize(render.size))]);
    return `${shellQuote(program)} ${shellQuote(words.join(' '))}`;
  }

  function mapUrl(render) {
    const query = [
      ['palette', String(render.palette)], ['spiral', render.spiral],
      ['xmin', float32String(render.xmin)], ['ymin', float32String(render.ymin)],
      ['width', float32String(render.width)], ['size', String(checkedSize(render.size))],
    ].map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&');
    return `map.png?${query}`;
  }

  function tileUrlTemplate(type, spiral) {
    return `tiles/${type}/${spiral}/{z}/{x}/{y}{r}.png`;
  }

  // Sizes offered for a render: powers of two from 512, and the server's
  // limit (which the map command's 16-bit size bounds too).
  function renderSizes(maxSize) {
    const limit = Math.min(maxSize, MAX_TILE_SIZE_ARGUMENT);
    if (limit < 512) return [limit];
    const sizes = [];
    for (let s = 512; s <= limit; s *= 2) sizes.push(s);
    if (sizes[sizes.length - 1] !== limit) sizes.push(limit);
    return sizes;
  }

  // ---- the permalink: #zoom/x/y/palette/spiral (x = rows, y = columns) ----

  // Enough decimals to place the centre to within a screen pixel.
  function coordinateDecimals(zoom) {
    return Math.max(0, Math.ceil(-Math.log10(unitsPerPixel(zoom))));
  }

  function formatCoordinate(value, zoom) {
    const text = value.toFixed(coordinateDecimals(zoom));
    return Number(text) === 0 ? text.replace(/^-/, '') : text;
  }

  function formatHash(view) {
    return `#${view.zoom}/${formatCoordinate(view.x, view.zoom)}/${formatCoordinate(view.y, view.zoom)}` +
        `/${view.palette}/${view.spiral}`;
  }

  const NUMBER = /^[+-]?(\d+\.?\d*|\.\d+)$/;

  // The view of a fragment, or null when it is not one. Palette and spiral
  // may be left out (Natural, logarithmic), as in the plain #zoom/x/y form.
  function parseHash(hash, minZoom = 0, maxZoom = MAX_ZOOM) {
    const parts = hash.replace(/^#/, '').split('/');
    if (parts.length < 3 || parts.length > 5) return null;
    const [zoomText, xText, yText, paletteText = '1', spiral = 'log'] = parts;
    if (!/^\d+$/.test(zoomText) || !NUMBER.test(xText) || !NUMBER.test(yText) || !/^\d+$/.test(paletteText)) {
      return null;
    }
    const zoom = Number(zoomText);
    const palette = Number(paletteText);
    const x = Number(xText);
    const y = Number(yText);
    if (zoom < minZoom || zoom > maxZoom || palette >= PALETTE_COUNT || !SPIRALS.includes(spiral)) return null;
    if (!Number.isFinite(x) || !Number.isFinite(y)) return null;
    return {zoom, x, y, palette, spiral};
  }

  // ---- the scale bar ----

  // The longest 1, 2 or 5 times a power of ten of world units that fits in
  // maxPixels at the given zoom.
  function scaleBar(zoom, maxPixels) {
    const upp = unitsPerPixel(zoom);
    const maxUnits = upp * maxPixels;
    const power = Math.pow(10, Math.floor(Math.log10(maxUnits)));
    const units = [5, 2, 1].map((k) => k * power).find((u) => u <= maxUnits * (1 + 1e-12));
    return {units, pixels: units / upp, label: Number(units.toPrecision(1)).toString()};
  }

  return {
    TILE_PIXELS, MAX_ZOOM, PALETTE_COUNT, SPIRALS, DEFAULT_OUTPUT,
    tileUnits, unitsPerPixel, tileWindow, tileIndexValid,
    fnv32a, palette, paletteName,
    decimalToFloat32, float32String,
    windowCoveringView, mapCommandWords, shellQuote, commandLine, mapUrl, tileUrlTemplate, renderSizes,
    coordinateDecimals, formatCoordinate, formatHash, parseHash,
    scaleBar,
  };
});
