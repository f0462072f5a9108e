// The package's argument rules: the C interface's (terragram.h), with its
// messages, naming the JavaScript arguments. Every check happens before
// any work is queued, so a bad call fails at once and renders nothing.

// Sample numbers up to 2^24 are exact in single precision; beyond it
// neighbouring samples would coincide.
export const MAX_SIZE = 2 ** 24;
// The largest PNG the C interface writes, in samples a side.
export const MAX_PNG_SIZE = 65535;
// The largest PNG that fits in a WebAssembly engine's memory (2 GiB, of
// which the PNG's buffer may take half).
export const MAX_WASM_PNG_SIZE = 32768;
// The most cells one call returns: what the engine's 32-bit memory sizes
// can say of heights (four bytes a cell), as in its C interface.
export const MAX_CELLS = 2 ** 30 - 1;
export const PALETTE_COUNT = 16;

const SPIRALS = new Map([
  ['log', 0],
  ['logarithmic', 0],
  ['lin', 1],
  ['linear', 1],
]);
const SPIRAL_WORDS = '"log", "lin", "logarithmic" or "linear"';

function describe(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'an array';
  return typeof value;
}

// A coordinate or width as the engine takes it: rounded to single
// precision, finite.
function coordinate(name, value) {
  if (typeof value !== 'number') {
    throw new TypeError(`${name}: expected a number, got ${describe(value)}`);
  }
  const single = Math.fround(value);
  if (!Number.isFinite(single)) {
    throw new RangeError(`${name}: not a finite number (got ${value})`);
  }
  return single;
}

function integer(name, value) {
  if (typeof value !== 'number') {
    throw new TypeError(`${name}: expected an integer, got ${describe(value)}`);
  }
  if (!Number.isInteger(value)) {
    throw new RangeError(`${name}: expected an integer, got ${value}`);
  }
  return value;
}

function size(value) {
  const n = integer('size', value);
  if (n < 1) throw new RangeError(`size: must be at least 1 (got ${n})`);
  if (n > MAX_SIZE) throw new RangeError(`size: at most ${MAX_SIZE} samples a side (got ${n})`);
  return n;
}

export function spiral(value) {
  if (value === undefined) return 0;
  if (typeof value !== 'string') {
    throw new TypeError(`spiral: expected ${SPIRAL_WORDS}, got ${describe(value)}`);
  }
  const kind = SPIRALS.get(value);
  if (kind === undefined) {
    throw new RangeError(`spiral: expected ${SPIRAL_WORDS}, got ${JSON.stringify(value)}`);
  }
  return kind;
}

export function palette(value) {
  if (value === undefined) return 1;
  const type = integer('palette', value);
  if (type < 0 || type >= PALETTE_COUNT) {
    throw new RangeError(`palette: must be 0 to ${PALETTE_COUNT - 1} (got ${type})`);
  }
  return type;
}

// [start, stop) of the window's rows or columns: the whole axis when not
// given.
function span(name, value, n) {
  if (value === undefined) return [0, n];
  if (!Array.isArray(value) || value.length !== 2) {
    throw new TypeError(`${name}: expected a [start, stop] pair, got ${describe(value)}`);
  }
  const start = integer(`${name}[0]`, value[0]);
  const stop = integer(`${name}[1]`, value[1]);
  const count = stop - start;
  if (count < 1) throw new RangeError(`${name}: must be at least 1 (got [${start}, ${stop}])`);
  const noun = name === 'rows' ? 'rows' : 'columns';
  if (start < 0 || stop > n) {
    throw new RangeError(`${name}: outside the window's ${n} ${noun} (got [${start}, ${stop}])`);
  }
  return [start, stop];
}

function options(value, allowed) {
  if (value === undefined) return {};
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new TypeError(`options: expected an object, got ${describe(value)}`);
  }
  for (const key of Object.keys(value)) {
    if (!allowed.includes(key)) {
      throw new TypeError(`options: unknown option ${JSON.stringify(key)} (known: ${allowed.join(', ')})`);
    }
  }
  return value;
}

// An AbortSignal (or anything with its `aborted` and addEventListener).
function signal(value) {
  if (value === undefined) return undefined;
  if (value === null || typeof value !== 'object' || typeof value.aborted !== 'boolean' ||
      typeof value.addEventListener !== 'function') {
    throw new TypeError(`signal: expected an AbortSignal, got ${describe(value)}`);
  }
  return value;
}

function window(xmin, ymin, width, n) {
  const w = {
    xmin: coordinate('xmin', xmin),
    ymin: coordinate('ymin', ymin),
    width: coordinate('width', width),
    size: size(n),
  };
  return w;
}

// The far edges, summed in single precision as the samples are, must stay
// finite (3e38 + 3e38 does not).
function farEdges(w) {
  if (!Number.isFinite(Math.fround(w.xmin + w.width)) ||
      !Number.isFinite(Math.fround(w.ymin + w.width))) {
    throw new RangeError('width: the far edge (xmin + width or ymin + width) is not a finite number');
  }
}

// heights() and indices(): the window, the spiral and the region.
export function regionCall(xmin, ymin, width, n, given) {
  const w = window(xmin, ymin, width, n);
  const o = options(given, ['spiral', 'rows', 'cols', 'signal']);
  const kind = spiral(o.spiral);
  const abort = signal(o.signal);
  const [row, rowStop] = span('rows', o.rows, w.size);
  const [col, colStop] = span('cols', o.cols, w.size);
  const rows = rowStop - row;
  const cols = colStop - col;
  if (rows * cols > MAX_CELLS) {
    throw new RangeError(`rows, cols: too many cells (${rows} x ${cols}, at most ${MAX_CELLS})`);
  }
  farEdges(w);
  return { ...w, spiral: kind, row, col, rows, cols, signal: abort };
}

// png(): the window, the spiral and the palette.
export function pngCall(xmin, ymin, width, n, given) {
  const w = window(xmin, ymin, width, n);
  const o = options(given, ['spiral', 'palette', 'signal']);
  const kind = spiral(o.spiral);
  const abort = signal(o.signal);
  farEdges(w);
  if (w.size > MAX_PNG_SIZE) {
    throw new RangeError(`size: a PNG holds at most ${MAX_PNG_SIZE} samples a side (got ${w.size})`);
  }
  if (w.size > MAX_WASM_PNG_SIZE) {
    throw new RangeError(`size: a PNG of WebAssembly's memory holds at most ${MAX_WASM_PNG_SIZE} ` +
                         `samples a side (got ${w.size}); render indices() in pieces instead`);
  }
  return { ...w, spiral: kind, palette: palette(o.palette), signal: abort };
}
