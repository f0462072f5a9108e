// Tiles per second drawn by the page's engine in headless Chromium with 1
// and 2 (or more) Web Workers: 256 x 256 palette tiles of the explorer's
// grid at zoom 8 around the origin, as the page draws them (RGBA for a
// canvas), the next tile asked for as soon as one is done, COUNT tiles a
// round, rounds in turns; prints each round and the median per worker
// count. The page and the package come from a real terragram-explore
// --engine on loopback.
//
//   node bench/browser_tiles.js [COUNT [ROUNDS [WORKERS...]]]
//   (after the release build and scripts/build-wasm.sh; needs the browser
//   tests' node modules: scripts/setup-tests.sh)
'use strict';
const path = require('node:path');
const root = path.join(__dirname, '..');
const {loadPuppeteer, BROWSER_ARGS, startExplore, stopChild} = require(path.join(root, 'tests/browser/browser_harness.js'));

const puppeteer = loadPuppeteer('browser_tiles');
const count = Number(process.argv[2] ?? 64);
const rounds = Number(process.argv[3] ?? 3);
const pools = process.argv.length > 4 ? process.argv.slice(4).map(Number) : [1, 2];

async function main() {
  const explorer = await startExplore(path.join(root, 'build/terragram-explore'),
      ['--engine', path.join(root, 'build-wasm/package')]);
  const browser = await puppeteer.launch({executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true, args: BROWSER_ARGS});
  try {
    const page = await browser.newPage();
    await page.goto(explorer.url, {waitUntil: 'load'});
    const results = new Map(pools.map((w) => [w, []]));
    for (let r = 0; r < rounds; ++r) {
      for (const workers of pools) {
        const rate = await page.evaluate(async (n, w) => {
          const tg = await import(new URL('engine/index.js', location.href).href);
          await tg.configure({workers: w});
          const tile = (t) => tg.rgba(-32768 + 256 * (t % 256), 256 * Math.floor(t / 256), 256, 256);
          await tile(0);  // starts the workers
          const start = performance.now();
          let next = 0;
          const lane = async () => {
            while (next < n) await tile(next++);
          };
          await Promise.all(Array.from({length: w * 2}, lane));
          return n / ((performance.now() - start) / 1000);
        }, count, workers);
        results.get(workers).push(rate);
        console.log(`round ${r + 1}: ${workers} worker(s) ${rate.toFixed(1)} tiles/s`);
      }
    }
    for (const [workers, rates] of results) {
      rates.sort((a, b) => a - b);
      const m = rates.length;
      const median = m % 2 ? rates[(m - 1) / 2] : (rates[m / 2 - 1] + rates[m / 2]) / 2;
      console.log(`median, ${workers} worker(s): ${median.toFixed(1)} tiles/s`);
    }
  } finally {
    await browser.close();
    await stopChild(explorer.child);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
