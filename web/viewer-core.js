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

  // 2D: #zoom/x/y/palette/spiral; the 3D view adds /3d/pitch/bearing/
  // exaggeration (its zoom may be fractional), and hillshade a final /shade.
  function formatHash(view) {
    const zoomText = view.three ? trimmedNumber(view.zoom, 2) : String(view.zoom);
    const zoom = Math.floor(view.zoom);
    let hash = `#${zoomText}/${formatCoordinate(view.x, zoom)}/${formatCoordinate(view.y, zoom)}` +
        `/${view.palette}/${view.spiral}`;
    if (view.three) {
      const t = view.three;
      hash += `/3d/${trimmedNumber(t.pitch, 1)}/${trimmedNumber(t.bearing, 1)}/${trimmedNumber(t.exaggeration, 2)}`;
    }
    if (view.hillshade) hash += '/shade';
    return hash;
  }

  const NUMBER = /^[+-]?(\d+\.?\d*|\.\d+)$/;

  // The view of a fragment, or null when it is not one. Palette and spiral
  // may be left out (Natural, logarithmic), as in the plain #zoom/x/y form.
  // The fragment's fields as text, with the 3D and hillshade suffixes
  // taken off; null when the shape is not a view's.
  function splitHash(hash) {
    const parts = hash.replace(/^#/, '').split('/');
    let hillshade = false;
    if (parts.length > 3 && parts[parts.length - 1] === 'shade') {
      hillshade = true;
      parts.pop();
    }
    let three = null;
    if (parts.length >= 4 && parts[parts.length - 4] === '3d') {
      three = parts.splice(parts.length - 4, 4).slice(1);
    }
    if (parts.length < 3 || parts.length > 5) return null;
    if (three && parts.length !== 5) return null;
    return {parts, three, hillshade};
  }

  // The view of a fragment, or null when it is not exactly one. Palette
  // and spiral may be left out (Natural, logarithmic), as in the plain
  // #zoom/x/y form.
  function parseHash(hash, minZoom = 0, maxZoom = MAX_ZOOM) {
    const split = splitHash(hash);
    if (!split) return null;
    const [zoomText, xText, yText, paletteText = '1', spiral = 'log'] = split.parts;
    const zoomForm = split.three ? /^\d+(\.\d+)?$/ : /^\d+$/;
    if (!zoomForm.test(zoomText) || !NUMBER.test(xText) || !NUMBER.test(yText) || !/^\d+$/.test(paletteText)) {
      return null;
    }
    const zoom = Number(zoomText);
    const palette = Number(paletteText);
    const x = Number(xText);
    const y = Number(yText);
    if (zoom < minZoom || zoom > maxZoom || palette >= PALETTE_COUNT || !SPIRALS.includes(spiral)) return null;
    if (!Number.isFinite(x) || !Number.isFinite(y)) return null;
    const view = {zoom, x, y, palette, spiral};
    if (split.three) {
      if (!split.three.every((t) => NUMBER.test(t))) return null;
      const [pitch, bearing, exaggeration] = split.three.map(Number);
      if (pitch > MAX_PITCH || bearing <= -180 || bearing > 180 || exaggeration < MIN_EXAGGERATION ||
          exaggeration > MAX_EXAGGERATION) {
        return null;
      }
      view.three = {pitch, bearing, exaggeration};
    }
    if (split.hillshade) view.hillshade = true;
    return view;
  }

  // A fragment read as a person may have typed or mangled it: keeps what
  // it can and says what it changed. {view, notices}; view is null (with a
  // notice) when not even a position can be read.
  function readHash(hash, minZoom = 0, maxZoom = MAX_ZOOM) {
    const strict = parseHash(hash, minZoom, maxZoom);
    if (strict) return {view: strict, notices: []};
    if (hash === '' || hash === '#') return {view: null, notices: []};
    const shown = hash.length > 40 ? `${hash.slice(0, 40)}…` : hash;
    const none = {view: null, notices: [`The address ${shown} is not a view (#zoom/x/y/palette/spiral).`]};
    const split = splitHash(hash);
    if (!split) return none;
    const [zoomText, xText, yText, paletteText = '1', spiral = 'log'] = split.parts;
    if (!/^[+-]?\d+(\.\d+)?$/.test(zoomText) || !NUMBER.test(xText) || !NUMBER.test(yText)) return none;
    const x = Number(xText);
    const y = Number(yText);
    if (!Number.isFinite(x) || !Number.isFinite(y)) return none;
    const notices = [];
    let zoom = Number(zoomText);
    if (!split.three && !Number.isInteger(zoom)) {
      zoom = Math.round(zoom);
      notices.push(`The 2D map shows whole zooms: showing zoom ${zoom} for ${zoomText}.`);
    }
    if (zoom < minZoom || zoom > maxZoom) {
      const clamped = clamp(zoom, minZoom, maxZoom);
      notices.push(`Zoom ${zoomText} is outside ${minZoom} to ${maxZoom}: showing zoom ${clamped}.`);
      zoom = clamped;
    }
    let palette = Number(paletteText);
    if (!/^\d+$/.test(paletteText) || palette >= PALETTE_COUNT) {
      notices.push(`There is no palette ${paletteText} (0 to 15): showing palette 1, Natural.`);
      palette = 1;
    }
    let spiralKind = spiral;
    if (!SPIRALS.includes(spiral)) {
      notices.push(`There is no spiral ${spiral} (log or lin): showing the logarithmic one.`);
      spiralKind = 'log';
    }
    const view = {zoom, x, y, palette, spiral: spiralKind};
    if (split.three) {
      const [pitch, bearing, exaggeration] = split.three.map((t) => (NUMBER.test(t) ? Number(t) : NaN));
      const three = {
        pitch: Number.isFinite(pitch) ? clamp(pitch, 0, MAX_PITCH) : RELIEF_DEFAULTS.pitch,
        bearing: Number.isFinite(bearing) ? normaliseBearing(bearing) : RELIEF_DEFAULTS.bearing,
        exaggeration: Number.isFinite(exaggeration) ? clamp(exaggeration, MIN_EXAGGERATION, MAX_EXAGGERATION) :
          RELIEF_DEFAULTS.exaggeration,
      };
      if (three.pitch !== pitch || three.bearing !== bearing || three.exaggeration !== exaggeration) {
        notices.push(`The 3D settings ${split.three.join('/')} were brought into range: pitch ${three.pitch}, ` +
            `bearing ${three.bearing}, exaggeration ${three.exaggeration}.`);
      }
      view.three = three;
    }
    if (split.hillshade) view.hillshade = true;
    return notices.length > 0 ? {view, notices} : none;
  }

  // ---- relief: the permalink's 3D state, elevation tiles ----

  const RELIEF_DEFAULTS = {pitch: 0, bearing: 0, exaggeration: 1};
  const MAX_PITCH = 85;
  const MIN_EXAGGERATION = 0.1;
  const MAX_EXAGGERATION = 20;

  function clamp(value, low, high) {
    return Math.min(high, Math.max(low, value));
  }

  // A bearing in (-180, 180].
  function normaliseBearing(degrees) {
    const b = ((degrees % 360) + 360) % 360;
    return b > 180 ? b - 360 : b;
  }

  function trimmedNumber(value, decimals) {
    const text = value.toFixed(decimals).replace(/\.?0+$/, '');
    return text === '-0' ? '0' : text;
  }

  // Terrarium: height = R * 256 + G + B / 256 - 32768.
  function terrariumHeight(r, g, b) {
    return r * 256 + g + b / 256 - 32768;
  }

  // The palette index the map stores for a shaped height: below 0.5 (and
  // not a number) 0, above 254.5 255, else the integer part.
  function quantise(height) {
    if (!(height >= 0.5)) return 0;
    if (height > 254.5) return 255;
    return Math.trunc(height);
  }

  // ---- hillshade ----

  // The terrain is rough at every scale: the steepness of its slopes, per
  // screen pixel, changes with the zoom (the median height step between
  // neighbouring samples of the elevation tiles over the sample window:
  // 88 at zoom 0, 7.4 at zoom 6, 1.9 from zoom 12 on). Shading at one
  // strength would be flat at one end and black and white noise at the
  // other, so the strength follows the zoom: the median slope shades as a
  // 30 degree one.
  const MEDIAN_STEP_BY_ZOOM = [87.6, 55.9, 37.1, 24.8, 16.3, 10.8, 7.36, 5.09, 3.75, 2.9, 2.38, 2.05, 1.94];
  const SHADED_MEDIAN_SLOPE = Math.tan(Math.PI / 6);

  // What a height step between neighbouring samples at a zoom is taken for
  // (in sample widths) when the 2D map shades it.
  function hillshadeStrength(zoom) {
    const z = clamp(Math.round(zoom), 0, MEDIAN_STEP_BY_ZOOM.length - 1);
    return SHADED_MEDIAN_SLOPE / MEDIAN_STEP_BY_ZOOM[z];
  }

  // The light: from 45 degrees up, and from four directions (south-west,
  // west, north-west, north) each weighted by how much it lights a slope
  // across rather than head-on or from behind, as gdaldem -multidirectional
  // does, so that no side of a ridge goes black. A flat ground is 180.
  const LIGHT_ALTITUDE = Math.PI / 4;
  const LIGHT_AZIMUTHS = [225, 270, 315, 360].map((degrees) => (degrees * Math.PI) / 180);

  // The grey, 0 to 255, of ground rising by `east` per sample width to the
  // screen's right and by `south` to its bottom (slopes already scaled).
  function shadeGrey(east, south) {
    const norm = Math.sqrt(1 + east * east + south * south);
    // The surface normal in (east, north, up), and the downhill direction.
    const nx = -east / norm;
    const ny = south / norm;
    const nz = 1 / norm;
    const flat = east === 0 && south === 0;
    const aspect = Math.atan2(-east, south);
    let light = 0;
    for (const azimuth of LIGHT_AZIMUTHS) {
      const weight = flat ? 1 / LIGHT_AZIMUTHS.length : Math.pow(Math.sin(aspect - azimuth), 2) / 2;
      light += weight * (Math.cos(LIGHT_ALTITUDE) * (nx * Math.sin(azimuth) + ny * Math.cos(azimuth)) +
          nz * Math.sin(LIGHT_ALTITUDE));
    }
    return Number.isFinite(light) ? Math.round(255 * clamp(light, 0, 1)) : 255;
  }

  // The 3D view's terrain takes the elevation tiles of no deeper zoom than
  // this: deeper, the terrain's roughness at the pixel scale would stand
  // as walls; the palette tiles draped over it keep their detail.
  const RELIEF_DEM_MAX_ZOOM = 8;

  // The exaggeration the 3D view opens with at a zoom, unless one was
  // chosen: the terrain's median slope at the scale the 3D view shows it
  // (its elevation tiles' zoom) stands as a 30 degree one. 1.7 at zoom 0,
  // 0.74 at zoom 3, 0.31 at zoom 6, 0.15 from zoom 8 on.
  function openingExaggeration(zoom) {
    const z = clamp(Math.round(zoom), 0, RELIEF_DEM_MAX_ZOOM);
    const medianSlope = MEDIAN_STEP_BY_ZOOM[z] / unitsPerPixel(z);
    return clamp(Math.round((100 * SHADED_MEDIAN_SLOPE) / medianSlope) / 100, MIN_EXAGGERATION, MAX_EXAGGERATION);
  }

  // ---- the web-map world of the 3D view ----

  // MapLibre draws Web Mercator, whose world has 2^Z x 2^Z tiles at zoom Z.
  // The plane's origin sits at the centre of that world, and explorer tile
  // (z, x, y) is web tile (z + K, x + 2^(z+K-1), y + 2^(z+K-1)): the world
  // holds the square |x|, |y| < 2^(15+K) of the plane, explorer zooms 0 to
  // 24 - K.
  const WEB_ZOOM_OFFSET = 8;
  const WEB_MAX_TILE_ZOOM = 24;
  const WEB_PLANE_REACH = Math.pow(2, 15 + WEB_ZOOM_OFFSET);
  const WEB_WORLD_UNITS = 2 * WEB_PLANE_REACH;
  // Metres of Web Mercator's equator per plane unit: a height of one unit
  // is this many metres of terrain, so that exaggeration 1 keeps heights in
  // proportion to distances near the origin.
  const EQUATOR_METRES = 40075016.68557849;
  const METRES_PER_UNIT = EQUATOR_METRES / WEB_WORLD_UNITS;

  // The functions below take the offset K as an optional last argument:
  // the explorer's web routes use WEB_ZOOM_OFFSET, a pyramid archive the
  // offset its metadata records.
  function webTileOf(z, x, y, k = WEB_ZOOM_OFFSET) {
    const half = Math.pow(2, z + k - 1);
    return {z: z + k, x: x + half, y: y + half};
  }

  // The explorer tile of a web tile, or null for web zooms below K.
  function explorerTileOf(z, x, y, k = WEB_ZOOM_OFFSET) {
    if (z < k || z > WEB_MAX_TILE_ZOOM) return null;
    const half = Math.pow(2, z - 1);
    return {z: z - k, x: x - half, y: y - half};
  }

  // Plane units across the web-map world.
  function webWorldUnits(k = WEB_ZOOM_OFFSET) {
    return Math.pow(2, 16 + k);
  }

  // Plane (x = rows, y = columns) to Web Mercator's unit square and back.
  function planeToMercator(x, y, k = WEB_ZOOM_OFFSET) {
    return {mx: 0.5 + y / webWorldUnits(k), my: 0.5 + x / webWorldUnits(k)};
  }

  function mercatorToPlane(mx, my, k = WEB_ZOOM_OFFSET) {
    return {x: (my - 0.5) * webWorldUnits(k), y: (mx - 0.5) * webWorldUnits(k)};
  }

  // MapLibre's zoom shows 512-pixel world tiles; the 2D map's zoom
  // 256-pixel explorer tiles, so the same scale is zoom z + K - 1.
  function webMapZoom(zoom, k = WEB_ZOOM_OFFSET) {
    return zoom + k - 1;
  }

  function planeZoom(webZoom, k = WEB_ZOOM_OFFSET) {
    return webZoom - k + 1;
  }

  function metresPerUnit(k = WEB_ZOOM_OFFSET) {
    return EQUATOR_METRES / webWorldUnits(k);
  }

  // The 3D map's camera on a view: its centre in Web Mercator's unit
  // square, MapLibre's zoom, pitch and bearing. A 2D view is seen from
  // straight above.
  function webCamera(view, k = WEB_ZOOM_OFFSET) {
    const m = planeToMercator(view.x, view.y, k);
    const three = view.three || RELIEF_DEFAULTS;
    return {mx: m.mx, my: m.my, zoom: webMapZoom(view.zoom, k), pitch: three.pitch, bearing: three.bearing};
  }

  // The view a 3D camera shows, as the permalink holds it: the zoom in
  // hundredths, the bearing in (-180, 180].
  function cameraView(camera, exaggeration, k = WEB_ZOOM_OFFSET) {
    const p = mercatorToPlane(camera.mx, camera.my, k);
    return {
      zoom: Math.round(planeZoom(camera.zoom, k) * 100) / 100, x: p.x, y: p.y,
      three: {pitch: camera.pitch, bearing: normaliseBearing(camera.bearing), exaggeration},
    };
  }

  // The terrain of the elevation tiles: `exaggeration` 1 raises a height of
  // one plane unit as high as one unit is long on the ground.
  function terrainOf(exaggeration, k = WEB_ZOOM_OFFSET) {
    return {source: 'terrain', exaggeration: exaggeration * metresPerUnit(k)};
  }

  const BACKGROUND = '#20242a';

  // Web Mercator's unit square to longitude and latitude.
  function mercatorToLngLat(mx, my) {
    return [mx * 360 - 180, (360 / Math.PI) * Math.atan(Math.exp(Math.PI * (1 - 2 * my))) - 90];
  }

  // The web-map world but a square of the plane, as a GeoJSON polygon
  // with a hole.
  function outsideSquare(square, k = WEB_ZOOM_OFFSET) {
    const corner = (x, y) => {
      const m = planeToMercator(x, y, k);
      return mercatorToLngLat(m.mx, m.my);
    };
    const world = [[-180, -85.051129], [180, -85.051129], [180, 85.051129], [-180, 85.051129], [-180, -85.051129]];
    const hole = [corner(square.top, square.left), corner(square.bottom, square.left),
      corner(square.bottom, square.right), corner(square.top, square.right), corner(square.top, square.left)];
    return {type: 'Feature', properties: {}, geometry: {type: 'Polygon', coordinates: [world, hole]}};
  }

  // The 3D map's style: the palette tiles (`palette`, a raster source
  // without its type) over the terrain of the elevation tiles (`dem`, the
  // same; without them the map lies flat). With `hillshade` true or false,
  // MapLibre's shading of the elevation tiles, from a source of its own,
  // shown or hidden. With `square` (windowSquare's form), what lies
  // outside it is covered in the background's colour.
  function terrainStyle({palette, dem = null, hillshade, exaggeration, square = null, k = WEB_ZOOM_OFFSET}) {
    const sources = {palette: Object.assign({type: 'raster'}, palette)};
    const layers = [
      {id: 'background', type: 'background', paint: {'background-color': BACKGROUND}},
      {id: 'palette', type: 'raster', source: 'palette', paint: {'raster-resampling': 'nearest',
        'raster-fade-duration': 0}},
    ];
    if (square) {
      sources.outside = {type: 'geojson', data: outsideSquare(square, k)};
      layers.push({id: 'outside', type: 'fill', source: 'outside', paint: {'fill-color': BACKGROUND}});
    }
    const style = {version: 8, sources, layers};
    if (!dem) return style;
    const elevation = () => Object.assign({type: 'raster-dem', encoding: 'terrarium'}, dem);
    sources.terrain = elevation();
    style.terrain = terrainOf(exaggeration, k);
    if (hillshade !== undefined) {
      sources.shade = elevation();
      layers.push({id: 'hillshade', type: 'hillshade', source: 'shade',
        layout: {visibility: hillshade ? 'visible' : 'none'},
        // Softer deeper in, where the terrain's slopes are steeper.
        paint: {'hillshade-exaggeration': ['interpolate', ['linear'], ['zoom'], webMapZoom(3, k), 0.3,
          webMapZoom(6, k), 0.15]}});
    }
    return style;
  }

  // The explorer URL of a web tile URL ".../web/<layer>/{Z}/{X}/{Y}.png",
  // or null when the tile lies outside the explorer's pyramid.
  function explorerTileUrl(url) {
    const m = /^(.*\/)web\/(.+)\/(\d+)\/(\d+)\/(\d+)(@2x)?\.png$/.exec(url);
    if (!m) return null;
    const tile = explorerTileOf(Number(m[3]), Number(m[4]), Number(m[5]));
    if (!tile) return null;
    return `${m[1]}${m[2]}/${tile.z}/${tile.x}/${tile.y}${m[6] || ''}.png`;
  }

  function demUrlTemplate(spiral) {
    return `dem/${spiral}/{z}/{x}/{y}.png`;
  }

  // ---- what the viewer warns about ----

  // Coordinates the server has tiles for at a zoom: |x|, |y| below this.
  function reachAtZoom(zoom) {
    return TILE_INDEX_LIMIT * tileUnits(zoom);
  }

  // The gap between neighbouring float32 values at magnitude |v|.
  function float32Step(v) {
    const a = Math.abs(Math.fround(v));
    if (a < Math.pow(2, -126)) return Math.pow(2, -149);
    return Math.pow(2, Math.floor(Math.log2(a)) - 23);
  }

  // True when single precision places samples further apart than screen
  // pixels around (x, y): neighbouring pixels then repeat a sample.
  function blockyAt(x, y, zoom) {
    return Math.max(float32Step(x), float32Step(y)) > unitsPerPixel(zoom);
  }

  // ---- heightmap downloads and their terragram-export command ----

  const HEIGHT_FORMATS = {png: 'png', tif: 'tif'};

  function heightsUrl(render, format) {
    if (!HEIGHT_FORMATS[format]) throw new RangeError(`format ${format}`);
    const query = [
      ['xmin', float32String(render.xmin)], ['ymin', float32String(render.ymin)],
      ['width', float32String(render.width)], ['size', String(checkedSize(render.size))],
      ['spiral', render.spiral],
    ].map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&');
    return `heights.${format}?${query}`;
  }

  function exportCommand(render, format, program = 'terragram-export') {
    if (!HEIGHT_FORMATS[format]) throw new RangeError(`format ${format}`);
    if (!SPIRALS.includes(render.spiral)) throw new RangeError(`spiral ${render.spiral}`);
    const words = [program, 'heightmap', `terragram-heights.${format}`, float32String(render.xmin),
      float32String(render.ymin), float32String(render.width), String(checkedSize(render.size)),
      '--spiral', render.spiral];
    return words.map(shellQuote).join(' ');
  }

  // ---- go to: coordinates, or a map command's window ----

  // Shell-like words: quotes and backslashes as a shell reads them.
  function shellWords(text) {
    const words = [];
    let word = null;
    let quote = null;
    for (let i = 0; i < text.length; ++i) {
      const c = text[i];
      if (quote) {
        if (c === quote) quote = null;
        else if (c === '\\' && quote === '"' && i + 1 < text.length) word += text[++i];
        else word += c;
      } else if (c === "'" || c === '"') {
        quote = c;
        word = word || '';
      } else if (c === '\\' && i + 1 < text.length) {
        word = (word || '') + text[++i];
      } else if (/\s/.test(c)) {
        if (word !== null) words.push(word);
        word = null;
      } else {
        word = (word || '') + c;
      }
    }
    if (quote) return null;
    if (word !== null) words.push(word);
    return words;
  }

  // What a "go to" entry asks for:
  //   "x y" or "x, y" (optionally a zoom third): {kind: 'point', x, y, zoom}
  //   a map command, bare or as a terragram command line
  //   ("m3a out.png -100 -10 25 64", "terragram 'x mF - 0 0 4000 512'"):
  //   {kind: 'window', xmin, ymin, width, palette, spiral}
  // or {error: text}.
  function parseGoTo(text) {
    const trimmed = text.trim();
    const point = /^([+-]?(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?)\s*[,\s]\s*([+-]?(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?)(?:\s*[,\s]\s*(\d+))?$/i
        .exec(trimmed);
    if (point) {
      const x = Number(point[1]);
      const y = Number(point[2]);
      if (!Number.isFinite(x) || !Number.isFinite(y)) return {error: 'the coordinates are not finite numbers'};
      const result = {kind: 'point', x, y};
      if (point[3] !== undefined) {
        const zoom = Number(point[3]);
        if (zoom > MAX_ZOOM) return {error: `zoom ${zoom} is beyond ${MAX_ZOOM}`};
        result.zoom = zoom;
      }
      return result;
    }
    let words = shellWords(trimmed);
    if (!words || words.length === 0) return {error: 'give x and y, or a map command'};
    // A terragram command line: the program, then one argument per command.
    if (/(^|\/)terragram$/.test(words[0])) {
      if (words.length !== 2) return {error: 'give one map command to terragram'};
      words = shellWords(words[1]);
      if (!words) return {error: 'unbalanced quotes in the command'};
    }
    // The shell folds a typed command word to lower case; x passes its
    // target's word on as written.
    let word;
    if (words.length > 0 && words[0].toLowerCase().startsWith('x') && words.length === 7) {
      word = words[1];
      words = words.slice(1);
    } else {
      word = (words[0] || '').toLowerCase();
    }
    if (!/^m/i.test(word)) return {error: 'not coordinates, and not a map command (m file xmin ymin width size)'};
    if (words.length !== 6) return {error: 'a map command has five arguments: m file xmin ymin width size'};
    const [xmin, ymin, width] = words.slice(2, 5).map(decimalToFloat32);
    if ([xmin, ymin, width].some((v) => v === null || !Number.isFinite(v))) {
      return {error: 'xmin, ymin and width must be finite numbers'};
    }
    if (width === 0) return {error: 'a window of width 0 shows nothing'};
    const digit = /[0-9A-F]/.exec(word);
    return {
      kind: 'window', xmin, ymin, width,
      palette: digit ? parseInt(digit[0], 16) : 1,
      spiral: word.endsWith('a') ? 'lin' : 'log',
    };
  }

  // The square a window covers, corners in increasing order (a negative
  // width turns the map half around but covers the square below xmin, ymin).
  function windowSquare(window) {
    const x0 = Math.min(window.xmin, window.xmin + window.width);
    const y0 = Math.min(window.ymin, window.ymin + window.width);
    const side = Math.abs(window.width);
    return {top: x0, left: y0, bottom: x0 + side, right: y0 + side};
  }

  // The pixels of tile (z, x, y) that lie in a square (windowSquare's
  // form), as the pixel edges {left, top, right, bottom} nearest to the
  // square's, within 0 to TILE_PIXELS; empty (left = right or top =
  // bottom) for a tile beside the square.
  function windowInTile(z, x, y, square) {
    const t = tileWindow(z, x, y);
    const edge = (units, origin) => clamp(Math.round(((units - origin) / t.width) * TILE_PIXELS), 0, TILE_PIXELS);
    const left = edge(square.left, t.ymin);
    const top = edge(square.top, t.xmin);
    return {left, top, right: Math.max(left, edge(square.right, t.ymin)),
      bottom: Math.max(top, edge(square.bottom, t.xmin))};
  }

  // ---- palettes as the picker lists them ----

  // The picker's entries: one per palette, except the eight identical
  // black ones (7 to 14), which share one.
  function paletteEntries() {
    const entries = [];
    for (let type = 0; type < PALETTE_COUNT; ++type) {
      if (type > 7 && type <= 14) continue;
      entries.push(type === 7 ? {types: [7, 8, 9, 10, 11, 12, 13, 14], name: 'Black'} :
        {types: [type], name: paletteName(type)});
    }
    return entries;
  }

  // The legend: a colour for every height the palette tells apart, from
  // the top (255, above 254.5) down to 0 (below 1), and round heights to
  // label.
  function legendRows(type) {
    const colours = palette(type);
    const rows = [];
    for (let index = 255; index >= 0; --index) rows.push({index, colour: colours[index]});
    return {rows, ticks: [250, 200, 150, 100, 50, 1]};
  }

  // The legend's end bands: the clipped highs (index 255) and lows (index
  // 0), each with its colour and, when no other index shares that colour
  // (so that a screen pixel tells it apart), the colour to count on screen.
  function legendEnds(type) {
    const colours = palette(type);
    const unique = (index) => colours.filter((c) => c[0] === colours[index][0] && c[1] === colours[index][1] &&
        c[2] === colours[index][2]).length === 1;
    return [
      {key: 'high', index: 255, label: '≥ 255', colour: colours[255], countable: unique(255)},
      {key: 'low', index: 0, label: '≤ 0', colour: colours[0], countable: unique(0)},
    ];
  }

  // A share of the view as the legend says it: whole percents, but never
  // 0% for a band that shows, nor 100% for one that does not fill the view.
  function shareText(count, total) {
    if (!(total > 0)) return '';
    if (count === 0) return '0%';
    if (count === total) return '100%';
    const percent = Math.round((100 * count) / total);
    if (percent < 1) return '< 1%';
    if (percent > 99) return '> 99%';
    return `${percent}%`;
  }

  // ---- serving a static site ----

  // The site's page reads its archives a part at a time, with HTTP range
  // requests: a file opened from the disk, or a server that answers with
  // the whole file, stops it. What follows says what went wrong and how
  // to serve the folder instead.

  const SERVE_PORT = 8000;

  // One shell command that serves `folder` with nginx (Debian's stock
  // mime.types, nothing else) on loopback port SERVE_PORT, in the
  // foreground, as whoever runs it.
  function serveCommand(folder) {
    const conf = 'daemon off; master_process off; pid /tmp/terragram-site.pid; events {} ' +
        `http { include /etc/nginx/mime.types; access_log off; server { listen 127.0.0.1:${SERVE_PORT}; ` +
        'root "%s"; } }';
    return `cd ${shellQuote(folder)} && printf ${shellQuote(conf)} "$PWD" > /tmp/terragram-site.conf && ` +
        'nginx -e stderr -c /tmp/terragram-site.conf';
  }

  const SERVE_ADVICE = 'Serve this folder with a web server that answers range requests (nginx, Apache, ' +
      'Caddy, most static hosts and object stores; not python3 -m http.server), and open the page through it. ' +
      `For example, with nginx, then open http://127.0.0.1:${SERVE_PORT}/:`;

  // What keeps a site's page from reading its files, or null:
  //   {opened: 'file', folder}          the page came from the disk (file://)
  //   {file, status, ranged, folder}    the answer to a range request for
  //                                     one of its files: HTTP status and
  //                                     whether it was a part (206)
  // As {text, command}: what is wrong and what to do, and a command that
  // serves the folder (null when serving is not the fix).
  function servingProblem(p) {
    const folder = p.folder || '/path/to/site';
    if (p.opened === 'file') {
      return {text: 'This page was opened as a file (file://), and a browser does not let such a page ' +
          `read the map's archive. ${SERVE_ADVICE}`, command: serveCommand(folder)};
    }
    if (p.status === 404) {
      return {text: `${p.file} is missing on the server (HTTP 404). It belongs in the folder beside ` +
          'index.html, as terragram-export site writes it: copy the whole folder.', command: null};
    }
    if (p.status === 200 && !p.ranged) {
      return {text: `The server sent the whole of ${p.file} where the page asked for a part of it: it does ` +
          `not answer range requests, which the page needs to read the map's archive. ${SERVE_ADVICE}`,
      command: serveCommand(folder)};
    }
    if (p.status !== 206 && p.status !== 200) {
      return {text: `The server answered HTTP ${p.status} for ${p.file}.`, command: null};
    }
    return null;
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
    coordinateDecimals, formatCoordinate, formatHash, parseHash, readHash,
    scaleBar,
    RELIEF_DEFAULTS, MAX_PITCH, MIN_EXAGGERATION, MAX_EXAGGERATION, normaliseBearing,
    terrariumHeight, quantise,
    WEB_ZOOM_OFFSET, WEB_MAX_TILE_ZOOM, WEB_PLANE_REACH, METRES_PER_UNIT,
    webTileOf, explorerTileOf, webWorldUnits, metresPerUnit, planeToMercator, mercatorToPlane, webMapZoom, planeZoom, explorerTileUrl,
    webCamera, cameraView, terrainOf, terrainStyle, outsideSquare, mercatorToLngLat, hillshadeStrength, shadeGrey,
    RELIEF_DEM_MAX_ZOOM, openingExaggeration,
    demUrlTemplate, reachAtZoom, float32Step, blockyAt,
    heightsUrl, exportCommand, shellWords, parseGoTo, windowSquare, paletteEntries, legendRows, legendEnds, shareText, windowInTile,
    SERVE_PORT, serveCommand, servingProblem,
  };
});
