// terragram: procedural terrain maps in WebAssembly, bit for bit the
// terragram program's. See README.md.
//
// Heights and indices are rendered in chunks of whole rows (or of parts of
// rows, for very long ones) by a pool of workers; each chunk equals that
// part of the whole window bit for bit, so the pieces join exactly. A PNG
// is rendered whole by one worker, as the map command writes it.
import { regionCall, pngCall, palette as paletteType, MAX_SIZE, MAX_PNG_SIZE,
         MAX_WASM_PNG_SIZE, PALETTE_COUNT } from './arguments.js';
import { compileEngine, loadEngine } from './engine-loader.js';
import { Pool } from './pool.js';

export { MAX_SIZE, MAX_PNG_SIZE, MAX_WASM_PNG_SIZE, PALETTE_COUNT };

// The most cells one task renders: 4 MiB of heights, so a worker's memory
// stays small whatever the window.
const CHUNK_CELLS = 1 << 20;

const module = await compileEngine();
// The engine of this thread, for the palettes (no worker needed).
const local = await loadEngine(module);

/** The library's version, e.g. "0.4.0". */
export const version = local.version();

let pool = null;
let poolSize = 0;

function workers() {
  pool ??= new Pool(module, poolSize);
  return pool;
}

/**
 * Sets the number of workers (0: one per hardware thread, the default).
 * The present workers are ended (calls still in progress on them are
 * rejected); later calls start workers of the new number.
 */
export async function configure({ workers: count } = {}) {
  if (count !== undefined && (!Number.isInteger(count) || count < 0 || count > 256)) {
    throw new RangeError(`workers: must be an integer from 0 to 256 (got ${count})`);
  }
  poolSize = count ?? 0;
  const old = pool;
  pool = null;
  if (old !== null) await old.close();
}

/** Ends the workers (a later call starts new ones). */
export async function close() {
  const old = pool;
  pool = null;
  if (old !== null) await old.close();
}

// The region's chunks: bands of whole rows, or pieces of one row when a
// row alone exceeds CHUNK_CELLS.
function* chunks(call) {
  if (call.cols <= CHUNK_CELLS) {
    const band = Math.max(1, Math.floor(CHUNK_CELLS / call.cols));
    for (let r = 0; r < call.rows; r += band) {
      yield { r, c: 0, rows: Math.min(band, call.rows - r), cols: call.cols };
    }
    return;
  }
  for (let r = 0; r < call.rows; r += 1) {
    for (let c = 0; c < call.cols; c += CHUNK_CELLS) {
      yield { r, c, rows: 1, cols: Math.min(CHUNK_CELLS, call.cols - c) };
    }
  }
}

// What a region renders into: element type and elements a cell.
const KINDS = {
  heights: { op: 'render', heights: true, make: (n) => new Float32Array(n), per: 1 },
  indices: { op: 'render', heights: false, make: (n) => new Uint8Array(n), per: 1 },
  terrarium: { op: 'terrarium', heights: false, make: (n) => new Uint8ClampedArray(n), per: 4 },
};

async function renderRegion(kind, call) {
  const out = kind.make(kind.per * call.rows * call.cols);
  const p = workers();
  const pending = [];
  for (const chunk of chunks(call)) {
    const task = p.run({
      op: kind.op, heights: kind.heights,
      xmin: call.xmin, ymin: call.ymin, width: call.width, size: call.size,
      row: call.row + chunk.r, col: call.col + chunk.c, rows: chunk.rows, cols: chunk.cols,
      spiral: call.spiral,
    }, call.signal).then((part) => {
      out.set(part, kind.per * (chunk.r * call.cols + chunk.c));
    });
    pending.push(task);
  }
  await Promise.all(pending);
  return out;
}

/**
 * Shaped heights of a window, or of a region of its sample grid: a
 * Float32Array of rows x cols, row-major; row r is x sample r (from
 * xmin), column c is y sample c (from ymin).
 */
export async function heights(xmin, ymin, width, size, options) {
  return renderRegion(KINDS.heights, regionCall(xmin, ymin, width, size, options));
}

/** Palette indices (0-255) of a window or region: the map command's PNG pixels. */
export async function indices(xmin, ymin, width, size, options) {
  return renderRegion(KINDS.indices, regionCall(xmin, ymin, width, size, options));
}

/**
 * The map's colours as RGBA pixels, rows x cols x 4 bytes (alpha 255): the
 * indices of a window or region through a palette, ready for
 * `new ImageData(pixels, cols, rows)` on a canvas.
 */
export async function rgba(xmin, ymin, width, size, options) {
  // The palette is this call's own option; the rest are the region's.
  let type;
  let region = options;
  if (options !== null && typeof options === 'object' && !Array.isArray(options)) {
    ({ palette: type, ...region } = options);
  }
  const call = regionCall(xmin, ymin, width, size, region);
  const colours = palette(type);
  const map = await renderRegion(KINDS.indices, call);
  const pixels = new Uint8ClampedArray(4 * map.length);
  for (let i = 0; i < map.length; i += 1) {
    const c = 3 * map[i];
    pixels[4 * i] = colours[c];
    pixels[4 * i + 1] = colours[c + 1];
    pixels[4 * i + 2] = colours[c + 2];
    pixels[4 * i + 3] = 255;
  }
  return pixels;
}

/**
 * The shaped heights as elevation-tile pixels, rows x cols x 4 bytes:
 * Terrarium RGB (height = R * 256 + G + B / 256 - 32768) with alpha 255,
 * each height rounded (halves up) to 1/16 of the spacing between samples,
 * as a power of two from 1/256 to 1/16; the one sample without a height
 * (the origin under the logarithmic spiral) takes height 0. A whole tile's
 * window gives the tile server's and the archives' elevation tiles.
 */
export async function terrarium(xmin, ymin, width, size, options) {
  return renderRegion(KINDS.terrarium, regionCall(xmin, ymin, width, size, options));
}

/** The 256 colours of palette type 0..15 as 768 bytes: red, green, blue. */
export function palette(type) {
  return local.palette(paletteType(type));
}

/** The map command's PNG of a whole window, as the file's bytes. */
export async function png(xmin, ymin, width, size, options) {
  const call = pngCall(xmin, ymin, width, size, options);
  return workers().run({
    op: 'png', xmin: call.xmin, ymin: call.ymin, width: call.width, size: call.size,
    spiral: call.spiral, palette: call.palette,
  }, call.signal);
}
