// Reads tiles out of a PMTiles archive through the `pmtiles` package, the
// reader web maps use, and prints them as JSON: the header, the metadata
// and each asked tile's bytes in base64 (null for a tile the archive lacks).
//   node read_pmtiles.mjs ARCHIVE Z/X/Y...
import { open } from "node:fs/promises";
import { PMTiles } from "pmtiles";

class FileSource {
  constructor(path, handle) {
    this.path = path;
    this.handle = handle;
  }
  getKey() {
    return this.path;
  }
  async getBytes(offset, length) {
    const buffer = Buffer.alloc(length);
    const { bytesRead } = await this.handle.read(buffer, 0, length, offset);
    const data = buffer.buffer.slice(buffer.byteOffset, buffer.byteOffset + bytesRead);
    return { data };
  }
}

const [path, ...tiles] = process.argv.slice(2);
const handle = await open(path, "r");
try {
  const archive = new PMTiles(new FileSource(path, handle));
  const header = await archive.getHeader();
  const metadata = await archive.getMetadata();
  const out = [];
  for (const name of tiles) {
    const [z, x, y] = name.split("/").map(Number);
    const tile = await archive.getZxy(z, x, y);
    out.push({ z, x, y, png: tile ? Buffer.from(tile.data).toString("base64") : null });
  }
  process.stdout.write(JSON.stringify({ header, metadata, tiles: out }) + "\n");
} finally {
  await handle.close();
}
