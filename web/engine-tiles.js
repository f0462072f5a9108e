// Tiles drawn in the browser by terragram's engine in WebAssembly (the
// JavaScript package, served beside the page under engine/): the same
// pixels as the tile server's, rendered by a pool of Web Workers so that the
// page never waits on them. Used by the explorer's page when it renders in
// the browser and by a static site beyond what its archives hold.
//
//   const engine = await TerragramEngine.load('engine/index.js');
//   engine.tilePixels({kind: 'palette', palette: 1, spiral: 'log', z, x, y, scale: 1, signal})
//     -> ImageData of 256 * scale pixels a side
//
// Tile (z, x, y) of the explorer's grid is the map window
// xmin = y * w, ymin = x * w, width w = 2^(16 - z) with 256 samples a side
// (512 for the @2x tiles of high-density screens): exact in single
// precision, as the server computes it.
(function (root, factory) {
  const api = factory(root.TerragramView);
  root.TerragramEngine = api;
})(typeof self !== 'undefined' ? self : this, function (V) {
  'use strict';

  const SCHEME = 'terragram';

  // The elevation tile's PNG for MapLibre, which takes encoded images
  // from a protocol: pixels with alpha 255 go through the canvas unchanged.
  async function encodePng(image) {
    const canvas = new OffscreenCanvas(image.width, image.height);
    canvas.getContext('2d').putImageData(image, 0, 0);
    const blob = await canvas.convertToBlob({type: 'image/png'});
    return blob.arrayBuffer();
  }

  function tileArguments(z, x, y, scale) {
    const w = V.tileWindow(z, x, y);
    return {xmin: w.xmin, ymin: w.ymin, width: w.width, size: V.TILE_PIXELS * scale};
  }

  // 'terragram://tiles/{palette}/{spiral}/{z}/{x}/{y}' or
  // 'terragram://dem/{spiral}/{z}/{x}/{y}', with web-map zooms and indices
  // (the 3D view's grid, viewer-core.js), '@2x' before nothing or after.
  const PROTOCOL_URL = /^terragram:\/\/(?:tiles\/(\d+)|(dem))\/(log|lin)\/(\d+)\/(\d+)\/(\d+)(@2x)?$/;

  function protocolUrl(kind, palette, spiral) {
    return kind === 'dem' ? `${SCHEME}://dem/${spiral}/{z}/{x}/{y}` :
      `${SCHEME}://tiles/${palette}/${spiral}/{z}/{x}/{y}`;
  }

  function parseProtocolUrl(url) {
    const m = PROTOCOL_URL.exec(url);
    if (!m) return null;
    const tile = V.explorerTileOf(Number(m[4]), Number(m[5]), Number(m[6]));
    if (!tile || !V.tileIndexValid(tile.x, tile.y)) return null;
    return {kind: m[2] ? 'dem' : 'palette', palette: m[2] ? 1 : Number(m[1]), spiral: m[3],
      z: tile.z, x: tile.x, y: tile.y, scale: m[7] ? 2 : 1};
  }

  function makeRenderer(tg) {
    async function tilePixels({kind, palette = 1, spiral, z, x, y, scale = 1, signal}) {
      const a = tileArguments(z, x, y, scale);
      const options = {spiral, signal};
      const pixels = kind === 'dem' ?
        await tg.terrarium(a.xmin, a.ymin, a.width, a.size, options) :
        await tg.rgba(a.xmin, a.ymin, a.width, a.size, Object.assign({palette}, options));
      return new ImageData(pixels, a.size, a.size);
    }

    // The tile's PNG: the map command's file for palette tiles.
    async function tilePng(tile, signal) {
      if (tile.kind === 'dem') return encodePng(await tilePixels(Object.assign({signal}, tile)));
      const a = tileArguments(tile.z, tile.x, tile.y, tile.scale);
      const bytes = await tg.png(a.xmin, a.ymin, a.width, a.size,
          {palette: tile.palette, spiral: tile.spiral, signal});
      return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
    }

    // MapLibre's loader for terragram:// tiles (maplibregl.addProtocol).
    async function protocol(params, abortController) {
      const tile = parseProtocolUrl(params.url);
      if (!tile) throw new Error(`not a tile of this map: ${params.url}`);
      return {data: await tilePng(tile, abortController ? abortController.signal : undefined)};
    }

    // Sample (row, column) of tile (z, x, y): its palette index and height.
    async function sample({spiral, z, x, y, row, column}) {
      const a = tileArguments(z, x, y, 1);
      const options = {spiral, rows: [row, row + 1], cols: [column, column + 1]};
      const [index] = await tg.indices(a.xmin, a.ymin, a.width, a.size, options);
      const [height] = await tg.heights(a.xmin, a.ymin, a.width, a.size, options);
      return {index, height};
    }

    // The map command's PNG of a window {xmin, ymin, width, size, palette, spiral}.
    function mapPng(render) {
      return tg.png(render.xmin, render.ymin, render.width, render.size,
          {palette: render.palette, spiral: render.spiral});
    }

    return {version: tg.version, tilePixels, tilePng, protocol, sample, mapPng, protocolUrl, SCHEME,
      close: () => tg.close()};
  }

  const loading = new Map();

  // The engine of the package at `url` (relative to the page).
  function load(url) {
    const href = new URL(url, document.baseURI).href;
    if (!loading.has(href)) loading.set(href, import(href).then(makeRenderer));
    return loading.get(href);
  }

  // A Leaflet layer of tiles drawn by `engine`: `style()` gives the kind,
  // palette and spiral to draw. A tile that leaves the screen before it is
  // drawn is cancelled, so a long pan never queues more than the screen.
  function engineLayer(engine, style, options) {
    const scale = L.Browser.retina ? 2 : 1;
    const Layer = L.GridLayer.extend({
      _isValidTile: function (coords) {
        return V.tileIndexValid(coords.x, coords.y) && L.GridLayer.prototype._isValidTile.call(this, coords);
      },
      createTile: function (coords, done) {
        const canvas = document.createElement('canvas');
        canvas.width = V.TILE_PIXELS * scale;
        canvas.height = V.TILE_PIXELS * scale;
        canvas.dataset.tile = `${coords.z}/${coords.x}/${coords.y}`;
        const controller = new AbortController();
        canvas.terragramAbort = controller;
        engine.tilePixels(Object.assign({z: coords.z, x: coords.x, y: coords.y, scale,
          signal: controller.signal}, style())).then((image) => {
          canvas.getContext('2d').putImageData(image, 0, 0);
          canvas.dataset.state = 'loaded';
          done(null, canvas);
        }, (error) => {
          if (controller.signal.aborted) return;
          canvas.dataset.state = 'failed';
          done(error, canvas);
        });
        return canvas;
      },
    });
    const layer = new Layer(options);
    layer.on('tileunload', (event) => {
      if (event.tile.terragramAbort) event.tile.terragramAbort.abort();
    });
    return layer;
  }

  return {load, engineLayer, parseProtocolUrl, protocolUrl, SCHEME};
});
