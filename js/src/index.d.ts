// Type declarations of the terragram package (index.js).

/** A [start, stop) span of a window's rows or columns: 0 <= start < stop <= size. */
export type Span = readonly [start: number, stop: number];

/** "log" (the map command's default) or "lin"; "logarithmic" and "linear" in full. */
export type Spiral = 'log' | 'lin' | 'logarithmic' | 'linear';

export interface RegionOptions {
  /** The spiral wound around the origin; "log" when not given. */
  spiral?: Spiral;
  /** Rows (x samples) of the window to render; all when not given. */
  rows?: Span;
  /** Columns (y samples) of the window to render; all when not given. */
  cols?: Span;
  /** Aborts the call: waiting work is dropped and the promise rejects with the signal's reason. */
  signal?: AbortSignal;
}

export interface PngOptions {
  /** The spiral wound around the origin; "log" when not given. */
  spiral?: Spiral;
  /** Palette type 0..15; 1 (the map command's default) when not given. */
  palette?: number;
  /** Aborts the call: the promise rejects with the signal's reason. */
  signal?: AbortSignal;
}

/** The library's version, e.g. "0.4.0". */
export const version: string;
/** Samples a side of the largest window (sample numbers stay exact in single precision). */
export const MAX_SIZE: number;
/** Samples a side of the largest PNG the terragram program writes. */
export const MAX_PNG_SIZE: number;
/** Samples a side of the largest PNG that fits in the engine's WebAssembly memory. */
export const MAX_WASM_PNG_SIZE: number;
/** The number of palette types (0..15). */
export const PALETTE_COUNT: number;

/**
 * Shaped heights of a window (xmin, ymin: its first sample; width: its side
 * in world units; size: samples a side), or of a region of it: rows x cols
 * values, row-major; row r is x sample r, column c is y sample c.
 */
export function heights(xmin: number, ymin: number, width: number, size: number,
                        options?: RegionOptions): Promise<Float32Array>;

/** Palette indices (0-255) of a window or region: the map command's PNG pixels. */
export function indices(xmin: number, ymin: number, width: number, size: number,
                        options?: RegionOptions): Promise<Uint8Array>;

/**
 * The map's colours as RGBA pixels (rows x cols x 4 bytes, alpha 255) of a window or region,
 * through palette type 0..15 (default 1): ready for `new ImageData(pixels, cols, rows)`.
 */
export function rgba(xmin: number, ymin: number, width: number, size: number,
                     options?: RegionOptions & { palette?: number }): Promise<Uint8ClampedArray>;

/**
 * The shaped heights as elevation-tile pixels (rows x cols x 4 bytes): Terrarium RGB
 * (height = R * 256 + G + B / 256 - 32768) with alpha 255, each height rounded to 1/16 of the
 * spacing between samples (a power of two from 1/256 to 1/16). A tile's window gives the tile
 * server's and the archives' elevation tiles.
 */
export function terrarium(xmin: number, ymin: number, width: number, size: number,
                          options?: RegionOptions): Promise<Uint8ClampedArray>;

/** The 256 colours of palette type 0..15 (default 1) as 768 bytes: red, green, blue. */
export function palette(type?: number): Uint8Array;

/** The map command's PNG of a whole window (size 1..MAX_WASM_PNG_SIZE), as the file's bytes. */
export function png(xmin: number, ymin: number, width: number, size: number,
                    options?: PngOptions): Promise<Uint8Array>;

/**
 * Sets the number of workers (0: one per hardware thread, the default). The present workers
 * are ended (calls in progress on them are rejected); later calls start new ones.
 */
export function configure(options?: { workers?: number }): Promise<void>;

/** Ends the workers; a later call starts new ones. */
export function close(): Promise<void>;
