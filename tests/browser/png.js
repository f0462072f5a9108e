// Reads palette-indexed PNGs down to their palette and pixel indices, and
// 8-bit RGB ones (elevation tiles) down to their samples, so two images
// are compared by what they say rather than by their compressed bytes
// (which may legitimately differ).
'use strict';
const zlib = require('zlib');

const SIGNATURE = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; ++n) {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Undoes the per-row filters; `bpp` bytes a pixel (1 for a pixel of a byte
// or less).
function unfilter(data, rowBytes, height, bpp = 1) {
  const out = Buffer.alloc(rowBytes * height);
  let at = 0;
  for (let y = 0; y < height; ++y) {
    if (at + 1 + rowBytes > data.length) throw new Error('PNG: image data too short');
    const filter = data[at++];
    const row = y * rowBytes;
    for (let i = 0; i < rowBytes; ++i) {
      const raw = data[at++];
      const left = i >= bpp ? out[row + i - bpp] : 0;
      const up = y > 0 ? out[row - rowBytes + i] : 0;
      const upLeft = i >= bpp && y > 0 ? out[row - rowBytes + i - bpp] : 0;
      let value;
      switch (filter) {
        case 0: value = raw; break;
        case 1: value = raw + left; break;
        case 2: value = raw + up; break;
        case 3: value = raw + ((left + up) >> 1); break;
        case 4: value = raw + paeth(left, up, upLeft); break;
        default: throw new Error(`PNG: unknown filter ${filter} in row ${y}`);
      }
      out[row + i] = value & 255;
    }
  }
  if (at !== data.length) throw new Error('PNG: image data too long');
  return out;
}

// The header, palette and joined image data of a PNG, its CRCs checked.
function readChunks(buffer) {
  if (buffer.length < 8 || !buffer.subarray(0, 8).equals(SIGNATURE)) throw new Error('PNG: bad signature');
  let at = 8;
  let header = null;
  let palette = null;
  const data = [];
  let ended = false;
  while (!ended) {
    if (at + 12 > buffer.length) throw new Error('PNG: truncated chunk');
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString('latin1', at + 4, at + 8);
    const body = buffer.subarray(at + 8, at + 8 + length);
    if (body.length !== length || at + 12 + length > buffer.length) throw new Error(`PNG: truncated ${type}`);
    if (crc32(buffer.subarray(at + 4, at + 8 + length)) !== buffer.readUInt32BE(at + 8 + length)) {
      throw new Error(`PNG: bad CRC in ${type}`);
    }
    at += 12 + length;
    if (type === 'IHDR') {
      header = {
        width: body.readUInt32BE(0), height: body.readUInt32BE(4), depth: body[8], colourType: body[9],
        interlace: body[12],
      };
    } else if (type === 'PLTE') {
      palette = Buffer.from(body);
    } else if (type === 'IDAT') {
      data.push(body);
    } else if (type === 'IEND') {
      ended = true;
    }
  }
  if (!header) throw new Error('PNG: no IHDR');
  if (header.interlace !== 0) throw new Error('PNG: interlaced');
  return {header, palette, data: zlib.inflateSync(Buffer.concat(data))};
}

// {width, height, palette: Buffer of r,g,b triples, indices: Uint8Array}
function decodeIndexedPng(buffer) {
  const {header, palette, data} = readChunks(buffer);
  if (header.colourType !== 3) throw new Error(`PNG: colour type ${header.colourType}, not palette-indexed`);
  if (![1, 2, 4, 8].includes(header.depth)) throw new Error(`PNG: bit depth ${header.depth}`);
  if (!palette || palette.length % 3 !== 0) throw new Error('PNG: no palette');
  const rowBytes = Math.ceil((header.width * header.depth) / 8);
  const rows = unfilter(data, rowBytes, header.height);
  const indices = new Uint8Array(header.width * header.height);
  const perByte = 8 / header.depth;
  const mask = (1 << header.depth) - 1;
  for (let y = 0; y < header.height; ++y) {
    for (let x = 0; x < header.width; ++x) {
      const byte = rows[y * rowBytes + Math.floor(x / perByte)];
      const shift = 8 - header.depth * ((x % perByte) + 1);
      indices[y * header.width + x] = (byte >> shift) & mask;
    }
  }
  return {width: header.width, height: header.height, palette, indices};
}

// The palette padded to 256 entries: a shorter PLTE leaves the rest unused.
function fullPalette(image) {
  const full = Buffer.alloc(768);
  image.palette.copy(full);
  return full;
}

// {width, height, rgb: Buffer of r,g,b triples} of an 8-bit RGB PNG.
function decodeRgbPng(buffer) {
  const {header, data} = readChunks(buffer);
  if (header.colourType !== 2 || header.depth !== 8) {
    throw new Error(`PNG: colour type ${header.colourType}, depth ${header.depth}, not 8-bit RGB`);
  }
  return {width: header.width, height: header.height, rgb: unfilter(data, 3 * header.width, header.height, 3)};
}

module.exports = {decodeIndexedPng, decodeRgbPng, fullPalette, crc32};
