// The static site's page: the explorer's map over a pyramid archive read in
// the browser through HTTP range requests, with no server of ours. The
// archive's metadata says what it holds: the window, the zooms, the palette,
// the spiral and the grid offset K, by which explorer tile (z, x, y) is
// archive tile (z + K, x + 2^(z+K-1), y + 2^(z+K-1)). With an elevation
// archive beside it, MapLibre shows the terrain in 3D. With the engine in
// WebAssembly beside it (engine/), the page draws every tile the archive
// does not hold, with the same pixels: deeper zooms and the whole plane.
(function () {
  'use strict';
  const V = window.TerragramView;
  const C = window.TerragramControls;
  // How far past the deepest zoom the map enlarges the deepest tiles.
  const OVERZOOM = 3;

  const state = {
    config: null, header: null, meta: null, K: 1, zoomMin: 0, zoomMax: 0,
    palette: 1, spiral: 'log', square: null,
    dem: null, exaggeration: V.RELIEF_DEFAULTS.exaggeration,
  };
  let archive = null;
  // The engine (engine-tiles.js) when the site has one and it loaded.
  let engine = null;
  let demArchive = null;
  let map = null;
  let layer = null;
  // The 2D and 3D maps and the address (viewer-controls.js).
  let views = null;

  function $(id) {
    return document.getElementById(id);
  }

  // The archive tile of an explorer tile.
  function archiveTile(z, x, y) {
    return V.webTileOf(z, x, y, state.K);
  }

  // Tiles drawn from the archive into canvases: a tile the archive lacks
  // (outside the window) stays an empty canvas, never a broken image.
  // With the engine, a tile the archive lacks is drawn here instead, and
  // archive tiles are shown whole (they hold the explorer's whole tile).
  const ArchiveTiles = L.GridLayer.extend({
    _isValidTile: function (coords) {
      return V.tileIndexValid(coords.x, coords.y) && L.GridLayer.prototype._isValidTile.call(this, coords);
    },
    createTile: function (coords, done) {
      const canvas = document.createElement('canvas');
      canvas.width = V.TILE_PIXELS;
      canvas.height = V.TILE_PIXELS;
      canvas.dataset.tile = `${coords.z}/${coords.x}/${coords.y}`;
      if (engine && !inArchive(coords.z, coords.x, coords.y)) {
        drawHere(canvas, coords, done);
        return canvas;
      }
      const t = archiveTile(coords.z, coords.x, coords.y);
      archive.getZxy(t.z, t.x, t.y).then(async (tile) => {
        if (!tile) {
          if (engine) {
            drawHere(canvas, coords, done);
            return;
          }
          canvas.dataset.state = 'empty';
          done(null, canvas);
          return;
        }
        const bitmap = await createImageBitmap(new Blob([tile.data], {type: 'image/png'}),
            {colorSpaceConversion: 'none', premultiplyAlpha: 'none'});
        const context = canvas.getContext('2d');
        context.drawImage(bitmap, 0, 0);
        bitmap.close();
        canvas.dataset.source = 'archive';
        if (engine) {
          canvas.dataset.state = 'loaded';
          done(null, canvas);
          return;
        }
        // A tile reaches past the window at zooms where it is wider than
        // the window: only the window's part is shown.
        const inside = V.windowInTile(coords.z, coords.x, coords.y, state.square);
        if (inside.left > 0) context.clearRect(0, 0, inside.left, V.TILE_PIXELS);
        if (inside.right < V.TILE_PIXELS) context.clearRect(inside.right, 0, V.TILE_PIXELS - inside.right, V.TILE_PIXELS);
        if (inside.top > 0) context.clearRect(0, 0, V.TILE_PIXELS, inside.top);
        if (inside.bottom < V.TILE_PIXELS) {
          context.clearRect(0, inside.bottom, V.TILE_PIXELS, V.TILE_PIXELS - inside.bottom);
        }
        canvas.dataset.state = 'loaded';
        done(null, canvas);
      }).catch((error) => {
        canvas.dataset.state = 'failed';
        C.notice('tiles', `A tile could not be read from the archive: ${error.message}`);
        done(error, canvas);
      });
      return canvas;
    },
  });

  // Whether the archive can hold explorer tile (z, x, y): a zoom it has and
  // a tile that meets its window.
  function inArchive(z, x, y) {
    if (z < state.zoomMin || z > state.zoomMax) return false;
    const w = V.tileWindow(z, x, y);
    const s = state.square;
    return w.xmin < s.bottom && w.xmin + w.width > s.top && w.ymin < s.right && w.ymin + w.width > s.left;
  }

  // The tile drawn here by the engine, with the archive's palette and
  // spiral; cancelled when it leaves the screen first.
  function drawHere(canvas, coords, done) {
    const controller = new AbortController();
    canvas.terragramAbort = controller;
    engine.tilePixels({kind: 'palette', palette: state.palette, spiral: state.spiral,
      z: coords.z, x: coords.x, y: coords.y, signal: controller.signal}).then((image) => {
      canvas.getContext('2d').putImageData(image, 0, 0);
      canvas.dataset.source = 'engine';
      canvas.dataset.state = 'loaded';
      done(null, canvas);
    }, (error) => {
      if (controller.signal.aborted) return;
      canvas.dataset.state = 'failed';
      C.notice('tiles', `A tile could not be drawn: ${error.message}`);
      done(error, canvas);
    });
  }

  // ---- the view ----

  function maxZoom() {
    return engine ? V.MAX_ZOOM : state.zoomMax + OVERZOOM;
  }

  // What a view holds besides the camera: all the archive has.
  function viewFields() {
    return {palette: state.palette, spiral: state.spiral};
  }

  function otherLayer(view) {
    return view.palette !== state.palette || view.spiral !== state.spiral ?
      [`This map holds palette ${state.palette}, ${state.spiral} spiral only.`] : [];
  }

  function showOverzoom() {
    const view = views.current();
    C.notice('overzoom', !engine && !views.map3d && view.zoom > state.zoomMax ?
      `The archive's deepest zoom is ${state.zoomMax}: its tiles are shown enlarged.` : null);
  }

  // ---- what the archive holds ----

  function describeArchive() {
    const w = state.meta.window;
    const h = state.header;
    const rows = [
      ['Window', `x ${w.xmin}, y ${w.ymin}, width ${w.width}`],
      ['Zooms', `${state.zoomMin} to ${state.zoomMax} (archive ${h.minZoom} to ${h.maxZoom}, offset ${state.K})`],
      ['Palette', `${state.palette} ${V.paletteName(state.palette)}`],
      ['Spiral', state.spiral === 'lin' ? 'linear' : 'logarithmic'],
      ['Tiles', `${state.meta.tiles} of ${state.meta.tile_size} × ${state.meta.tile_size} pixels ` +
        `(${h.numTileContents} distinct)`],
      ['Size', `${(state.config.tiles.bytes / 1048576).toFixed(1)} MiB`],
      ['Relief', state.dem ? `elevation tiles, zooms ${state.dem.meta.zooms[0]} to ${state.dem.meta.zooms[1]}` : 'none'],
      ['Rendered by', `terragram ${state.meta.version}`],
      ['Beyond it', engine ? 'drawn in this browser (WebAssembly), the same pixels' : 'nothing: the archive only'],
    ];
    const list = $('archive-info');
    for (const [name, value] of rows) {
      const dt = document.createElement('dt');
      dt.textContent = name;
      const dd = document.createElement('dd');
      dd.textContent = value;
      list.append(dt, dd);
    }
  }

  // The archive's header and terragram metadata; throws when it is not a
  // pyramid of palette tiles (or of elevation tiles, for `layerKind` 'dem').
  async function openArchive(url, layerKind) {
    const instance = new pmtiles.PMTiles(C.absoluteUrl(url));
    const header = await instance.getHeader();
    const metadata = await instance.getMetadata();
    const meta = metadata && metadata.terragram;
    if (!meta || meta.layer !== layerKind || !Number.isInteger(meta.zoom_offset)) {
      throw new Error(`${url} is not a terragram pyramid of ${layerKind} tiles`);
    }
    return {instance, header, meta};
  }

  // ---- relief in 3D ----

  // The elevation tiles stop at the 3D view's deepest terrain zoom (or the
  // archive's), so that they are named by template with their zooms. Only
  // the window is shown: the tiles of low zooms reach far beyond it.
  function style3d() {
    const source = (url) => ({url: `pmtiles://${C.absoluteUrl(url)}`, tileSize: V.TILE_PIXELS});
    const h = state.dem.header;
    const dem = {tiles: [`pmtiles://${C.absoluteUrl(state.config.dem.url)}/{z}/{x}/{y}`], tileSize: V.TILE_PIXELS,
      minzoom: h.minZoom, maxzoom: Math.max(h.minZoom, Math.min(h.maxZoom, V.RELIEF_DEM_MAX_ZOOM + state.K))};
    return V.terrainStyle({palette: source(state.config.tiles.url), dem, exaggeration: state.exaggeration,
      square: state.square, k: state.K});
  }

  // MapLibre reads the archives through the page's own readers: one set of
  // range requests and caches.
  function addArchiveProtocol(maplibre) {
    const protocol = new pmtiles.Protocol();
    protocol.add(archive);
    protocol.add(demArchive);
    maplibre.addProtocol('pmtiles', protocol.tile);
  }

  function buildRelief() {
    if (!state.dem) return;
    $('relief').hidden = false;
    $('toggle-3d').hidden = false;
  }

  // ---- toolbar and keys ----

  function goHome() {
    views.fit(state.square);
  }

  function buildToolbar() {
    $('home').addEventListener('click', goHome);
    $('share').addEventListener('click', () => C.copyText($('share'), null, location.href));
    const togglePanel = () => C.togglePanel(views.resize);
    $('toggle-panel').addEventListener('click', togglePanel);
    C.onKeys({h: goHome, p: togglePanel, t: () => views.toggle3d()});
  }

  // ---- start ----

  // Recounts the legend's clipped ends on screen (viewer-controls.js).
  let countEnds = null;

  async function startMap() {
    // The window's square, with a margin of half its side to pan in.
    const s = V.windowSquare(state.meta.window);
    state.square = s;
    const margin = (s.bottom - s.top) / 2;
    // With the engine the whole plane at every zoom; else the archive's.
    map = C.planeMap(state.meta.version, engine ? {minZoom: 0, maxZoom: maxZoom()} : {
      minZoom: state.zoomMin,
      maxZoom: maxZoom(),
      maxBounds: [[s.top - margin, s.left - margin], [s.bottom + margin, s.right + margin]],
      maxBoundsViscosity: 1,
    });
    layer = new ArchiveTiles(engine ? {tileSize: V.TILE_PIXELS, minZoom: 0, maxZoom: maxZoom(), noWrap: true} : {
      tileSize: V.TILE_PIXELS,
      minZoom: state.zoomMin,
      maxZoom: maxZoom(),
      minNativeZoom: state.zoomMin,
      maxNativeZoom: state.zoomMax,
      bounds: [[s.top, s.left], [s.bottom, s.right]],
      noWrap: true,
    });
    layer.on('tileunload', (event) => {
      if (event.tile.terragramAbort) event.tile.terragramAbort.abort();
    });
    views = C.mapViews({
      map, state,
      k: state.K,
      threeD: Boolean(state.dem),
      style: style3d,
      zooms3d: [state.zoomMin, state.zoomMax + OVERZOOM],
      prepare: addArchiveProtocol,
      fields: viewFields,
      check: otherLayer,
      changed: () => {
        showOverzoom();
        if (countEnds) countEnds();
      },
    });
    countEnds = C.followEndShares(map, layer, () => state.palette, () => Boolean(views.map3d));
    window.terragramSite = {map, layer, state, get map3d() { return views.map3d; }, archive, demArchive, archiveTile,
      engine,
      view: () => views.current()};
    await views.start(goHome);
    layer.addTo(map);
    new C.ScaleControl().addTo(map);
    new C.PositionControl().addTo(map);
    // The window's outline.
    L.rectangle([[s.top, s.left], [s.bottom, s.right]], {color: '#ffffff', weight: 1, fill: false,
      interactive: false, dashArray: '4 4'}).addTo(map);
    map.getContainer().focus();
  }

  // ---- what keeps the page from reading its files ----

  // The folder the page was opened from, as the disk names it.
  function pageFolder() {
    return decodeURIComponent(location.pathname.replace(/\/[^/]*$/, '')) || '/';
  }

  // Says what is wrong and what to do, with a command to copy; the map is
  // not shown.
  function showProblem(problem) {
    C.showStatus(`This map cannot be shown. ${problem.text}`);
    $('status').dataset.problem = 'serving';
    // Nothing to describe: the archive was not read.
    $('archive-section').hidden = true;
    $('legend-section').hidden = true;
    if (problem.command) {
      const command = $('status-command');
      command.querySelector('code').textContent = problem.command;
      command.hidden = false;
      $('copy-command').addEventListener('click', () => C.copyText($('copy-command'), command.querySelector('code')));
    }
  }

  // Asks for the first bytes of a file the page reads in parts: a server
  // that answers ranges sends those (206), one that does not the whole file
  // (200), whose rest is not waited for.
  async function probeRanges(url) {
    const response = await fetch(url, {headers: {Range: 'bytes=0-15'}, cache: 'no-store'});
    if (response.body) await response.body.cancel().catch(() => {});
    return V.servingProblem({file: url, status: response.status, ranged: response.status === 206,
      folder: null});
  }

  // The files the page needs are there and the server answers ranges;
  // false after showing what is wrong.
  async function checkServing() {
    if (location.protocol === 'file:') {
      showProblem(V.servingProblem({opened: 'file', folder: pageFolder()}));
      return false;
    }
    const response = await fetch('site.json', {cache: 'no-store'});
    if (!response.ok) {
      showProblem(V.servingProblem({file: 'site.json', status: response.status, ranged: false}));
      return false;
    }
    state.config = await response.json();
    for (const part of [state.config.tiles, state.config.dem]) {
      const problem = part && await probeRanges(part.url);
      if (problem) {
        showProblem(problem);
        return false;
      }
    }
    return true;
  }

  async function start() {
    try {
      if (!(await checkServing())) return;
      const tiles = await openArchive(state.config.tiles.url, 'palette');
      archive = tiles.instance;
      state.header = tiles.header;
      state.meta = tiles.meta;
      state.K = tiles.meta.zoom_offset;
      [state.zoomMin, state.zoomMax] = tiles.meta.zooms;
      state.palette = tiles.meta.palette;
      state.spiral = tiles.meta.spiral;
      if (state.config.dem) {
        const dem = await openArchive(state.config.dem.url, 'dem');
        if (dem.meta.zoom_offset !== state.K || dem.meta.spiral !== state.spiral) {
          throw new Error('the elevation archive lies on another grid than the map');
        }
        demArchive = dem.instance;
        state.dem = dem;
      }
    } catch (error) {
      C.showStatus(`This map cannot be shown: ${error.message}.`);
      return;
    }
    if (typeof state.config.engine === 'string') {
      try {
        engine = await window.TerragramEngine.load(state.config.engine);
      } catch (error) {
        C.notice('engine', `Tiles beyond the archive cannot be drawn in this browser (${error.message}).`);
      }
    }
    C.drawLegend(state.palette);
    describeArchive();
    buildRelief();
    buildToolbar();
    await startMap();
    window.terragramSite.ready = true;
  }

  start();
})();
