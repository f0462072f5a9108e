// Loads the engine's WebAssembly module and wraps its C interface.
//
// The module is compiled once per thread that loads the package and handed
// to the workers as a compiled WebAssembly.Module, so no worker fetches or
// compiles it again. Emscripten's own loader is given the instance through
// its instantiateWasm hook: it never fetches or reads a file itself.
import createEngine from './engine.js';

const wasmUrl = new URL('./engine.wasm', import.meta.url);

const onNode = typeof process === 'object' && typeof process.versions?.node === 'string';

async function wasmBytes() {
  if (onNode && wasmUrl.protocol === 'file:') {
    const { readFile } = await import('node:fs/promises');
    return readFile(wasmUrl);
  }
  const response = await fetch(wasmUrl);
  if (!response.ok) {
    throw new Error(`terragram: cannot load ${wasmUrl.href}: HTTP ${response.status}`);
  }
  return response.arrayBuffer();
}

let compiled = null;

// The compiled module (a WebAssembly.Module), shared by every engine of
// this thread.
export function compileEngine() {
  compiled ??= wasmBytes().then((bytes) => WebAssembly.compile(bytes));
  return compiled;
}

const utf8 = new TextDecoder();

// C interface statuses (terragram.h).
export const Status = Object.freeze({
  OK: 0,
  NULL_POINTER: 1,
  INVALID_ARGUMENT: 2,
  BUFFER_TOO_SMALL: 3,
  IO: 4,
  OUT_OF_MEMORY: 5,
  INTERNAL: 6,
  THREADS: 7,
});

// What the engine said about a call that failed: its status and message.
export class EngineError extends Error {
  constructor(status, message) {
    super(message);
    this.name = 'EngineError';
    this.status = status;
  }
}

// One instance of the engine, used from one thread. Its scratch buffers
// grow to the largest call so far and are reused.
export class Engine {
  constructor(module) {
    this.m = module;
    this.scratch = 0;
    this.scratchSize = 0;
  }

  get heap() {
    return this.m.HEAPU8;
  }

  string(pointer) {
    const heap = this.heap;
    let end = pointer;
    while (heap[end] !== 0) end += 1;
    return utf8.decode(heap.subarray(pointer, end));
  }

  version() {
    return this.string(this.m._tg_version());
  }

  lastError() {
    return this.string(this.m._tg_last_error());
  }

  check(status) {
    if (status !== Status.OK) throw new EngineError(status, this.lastError());
  }

  // A scratch buffer of at least `bytes` bytes in the engine's memory.
  buffer(bytes) {
    if (bytes > this.scratchSize) {
      if (this.scratch !== 0) this.m._free(this.scratch);
      this.scratch = 0;
      this.scratchSize = 0;
      const pointer = this.m._malloc(Math.max(bytes, 8));
      if (pointer === 0) {
        throw new EngineError(Status.OUT_OF_MEMORY, `out of memory (${bytes} bytes)`);
      }
      this.scratch = pointer;
      this.scratchSize = bytes;
    }
    return this.scratch;
  }

  // Heights (Float32Array) or indices (Uint8Array) of a region, copied out
  // of the engine's memory. Coordinates are single-precision values already.
  render(heights, xmin, ymin, width, size, row, col, rows, cols, spiral) {
    const cells = rows * cols;
    const bytes = heights ? 4 * cells : cells;
    const out = this.buffer(bytes);
    this.check(this.m._tg_render(heights ? 1 : 0, xmin, ymin, width, size, row, col, rows, cols,
                                 spiral, out, cells));
    const copy = new Uint8Array(bytes);
    copy.set(this.heap.subarray(out, out + bytes));
    return heights ? new Float32Array(copy.buffer) : copy;
  }

  // The map command's PNG of a whole window.
  // The region's heights as elevation-tile pixels: Terrarium RGBA.
  terrarium(xmin, ymin, width, size, row, col, rows, cols, spiral) {
    const bytes = 4 * rows * cols;
    const out = this.buffer(bytes);
    this.check(this.m._tg_render_terrarium(xmin, ymin, width, size, row, col, rows, cols, spiral,
                                           out, bytes));
    return this.heap.slice(out, out + bytes);
  }

  png(xmin, ymin, width, size, spiral, palette) {
    const bound = this.m._tg_png_bound(size);
    const length = this.m._malloc(8);
    try {
      const out = this.buffer(bound);
      this.check(this.m._tg_render_png(xmin, ymin, width, size, spiral, palette, out, bound, length));
      const bytes = new Uint32Array(this.heap.buffer, length, 1)[0];
      return this.heap.slice(out, out + bytes);
    } finally {
      this.m._free(length);
    }
  }

  palette(type) {
    const out = this.buffer(768);
    this.check(this.m._tg_palette(type, out));
    return this.heap.slice(out, out + 768);
  }
}

// A new engine on the compiled module.
export async function loadEngine(module) {
  const wasm = module ?? (await compileEngine());
  const instance = await createEngine({
    instantiateWasm(imports, receive) {
      WebAssembly.instantiate(wasm, imports).then((made) => receive(made, wasm));
      return {};
    },
  });
  return new Engine(instance);
}
