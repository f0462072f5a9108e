// Tiles per second from the JavaScript package in Node.js with 1 and 2 (or
// more) workers: 256 x 256 PNGs of the map command's kind, the next tile
// asked for as soon as one is done, `count` tiles per round, rounds in
// turns; prints each round and the median per worker count.
//
//   node bench/wasm_tiles.mjs [COUNT [ROUNDS [WORKERS...]]]
//   (after scripts/build-wasm.sh; defaults: 64 tiles, 3 rounds, 1 and 2 workers)
import { configure, png, close } from '../build-wasm/package/index.js';

const count = Number(process.argv[2] ?? 64);
const rounds = Number(process.argv[3] ?? 3);
const pools = process.argv.length > 4 ? process.argv.slice(4).map(Number) : [1, 2];

// Tile t of a row of tiles 4000 units wide, near the origin as a first view.
const tile = (t) => png(-8000 + 4000 * (t % 4), -8000 + 4000 * Math.floor(t / 4) % 16000, 4000, 256);

async function round(workers) {
  await configure({ workers });
  await tile(0);  // starts the workers
  const start = performance.now();
  let next = 0;
  const lane = async () => {
    while (next < count) await tile(next++);
  };
  await Promise.all(Array.from({ length: workers * 2 }, lane));
  return count / ((performance.now() - start) / 1000);
}

const results = new Map(pools.map((w) => [w, []]));
for (let r = 0; r < rounds; r += 1) {
  for (const workers of pools) {
    const rate = await round(workers);
    results.get(workers).push(rate);
    console.log(`round ${r + 1}, ${workers} worker(s): ${rate.toFixed(1)} tiles/s`);
  }
}
for (const [workers, rates] of results) {
  rates.sort((a, b) => a - b);
  console.log(`median, ${workers} worker(s): ${rates[Math.floor(rates.length / 2)].toFixed(1)} tiles/s`);
}
await close();
