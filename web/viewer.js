// The explorer page: a Leaflet map over terragram's infinite plane (exact
// pixels, whole zooms), a MapLibre view for relief in 3D, a palette and
// spiral picker, a permalink in the address's fragment, notices for what
// the map cannot show, and the command lines that render the current view.
(function () {
  'use strict';
  const V = window.TerragramView;

  // The README's sample map: m sample.png -2000 -2000 4000 1024
  const SAMPLE_VIEW = {top: -2000, left: -2000, bottom: 2000, right: 2000};
  const MIN_ZOOM = 0;
  const HEALTH_POLL_MS = 3000;

  const state = {
    palette: 1, spiral: 'log', size: 1024, maxSize: 8192, version: '',
    elevation: false, heights: false, program: 'terragram', exportProgram: 'terragram-export',
    fromBuildTree: false,
    hillshade: false, exaggeration: V.RELIEF_DEFAULTS.exaggeration,
    // The JavaScript package's entry when the page can draw tiles itself;
    // whether it does; a static site (no server behind the page).
    engineUrl: null, inBrowser: false, static: false,
  };
  // The engine in WebAssembly (engine-tiles.js), once loaded.
  let engine = null;
  let map;
  let layer;
  let shadeLayer = null;
  // The 2D and 3D maps and the address (viewer-controls.js).
  let views = null;

  const C = window.TerragramControls;
  const {PositionControl, ScaleControl, notice, showStatus, copyText} = C;

  const TILE_RETRIES = 3;

  const PlaneTiles = L.TileLayer.extend({
    // Past the server's index range there is nothing to fetch.
    _isValidTile: function (coords) {
      return V.tileIndexValid(coords.x, coords.y) && L.TileLayer.prototype._isValidTile.call(this, coords);
    },

    // A busy server refuses a tile for now (503, Retry-After): ask again a
    // few times, later each time, as long as the tile is still on screen.
    _tileOnError: function (done, tile, error) {
      const tries = Number(tile.dataset.tries || 0);
      if (tries >= TILE_RETRIES) {
        L.TileLayer.prototype._tileOnError.call(this, done, tile, error);
        return;
      }
      tile.dataset.tries = String(tries + 1);
      const src = tile.src;
      checkServer();
      setTimeout(() => {
        if (tile.isConnected && tile.src === src) tile.src = src;
      }, 1000 * Math.pow(2, tries));
    },
  });

  // Hillshade computed here from the elevation tiles: one canvas per tile,
  // multiplied over the palette tiles.
  const ShadeTiles = L.GridLayer.extend({
    _isValidTile: function (coords) {
      return V.tileIndexValid(coords.x, coords.y) && L.GridLayer.prototype._isValidTile.call(this, coords);
    },
    createTile: function (coords, done) {
      const canvas = document.createElement('canvas');
      canvas.width = V.TILE_PIXELS;
      canvas.height = V.TILE_PIXELS;
      demPixels(coords.z, coords.x, coords.y).then((pixels) => {
        drawHillshade(canvas, pixels, coords.z);
        done(null, canvas);
      }, (error) => done(error, canvas));
      return canvas;
    },
  });

  function $(id) {
    return document.getElementById(id);
  }

  // ---- pixels of a tile ----

  const pixelCache = new Map();

  // The RGBA pixels of an image the server gives, as ImageData.
  function loadPixels(url) {
    if (pixelCache.has(url)) return pixelCache.get(url);
    const promise = new Promise((resolve, reject) => {
      const img = new Image();
      img.onload = () => {
        const canvas = document.createElement('canvas');
        canvas.width = img.naturalWidth;
        canvas.height = img.naturalHeight;
        const context = canvas.getContext('2d', {willReadFrequently: true});
        context.drawImage(img, 0, 0);
        resolve(context.getImageData(0, 0, canvas.width, canvas.height));
      };
      img.onerror = () => {
        pixelCache.delete(url);
        reject(new Error(`could not load ${url}`));
      };
      img.src = url;
    });
    pixelCache.set(url, promise);
    if (pixelCache.size > 64) pixelCache.delete(pixelCache.keys().next().value);
    return promise;
  }

  // The elevation tile's pixels, from the server or drawn here.
  function demPixels(z, x, y) {
    if (state.inBrowser) return engine.tilePixels({kind: 'dem', spiral: state.spiral, z, x, y});
    return loadPixels(V.demUrlTemplate(state.spiral).replace('{z}', z).replace('{x}', x).replace('{y}', y));
  }

  function heightAt(pixels, column, row) {
    const i = 4 * (row * pixels.width + column);
    return V.terrariumHeight(pixels.data[i], pixels.data[i + 1], pixels.data[i + 2]);
  }

  // The slope along one axis at sample i of n: central differences inside,
  // one-sided at the tile's edges.
  function slopeAlong(height, i, n) {
    const before = Math.max(0, i - 1);
    const after = Math.min(n - 1, i + 1);
    return (height(after) - height(before)) / (after - before);
  }

  // The shading of an elevation tile of zoom `zoom` (viewer-core.js).
  function drawHillshade(canvas, pixels, zoom) {
    const n = pixels.width;
    const out = new ImageData(n, n);
    const strength = V.hillshadeStrength(zoom);
    for (let r = 0; r < n; ++r) {
      for (let c = 0; c < n; ++c) {
        const east = slopeAlong((i) => heightAt(pixels, i, r), c, n) * strength;
        const south = slopeAlong((i) => heightAt(pixels, c, i), r, n) * strength;
        const v = V.shadeGrey(east, south);
        const i = 4 * (r * n + c);
        out.data[i] = v;
        out.data[i + 1] = v;
        out.data[i + 2] = v;
        out.data[i + 3] = 255;
      }
    }
    canvas.getContext('2d').putImageData(out, 0, 0);
  }

  // ---- the view ----

  // What a view holds besides the camera.
  function viewFields() {
    return {palette: state.palette, spiral: state.spiral, hillshade: state.hillshade};
  }

  function followView(view) {
    setLayer(view.palette, view.spiral);
    setHillshade(Boolean(view.hillshade));
  }

  // ---- palette and spiral ----

  function setLayer(palette, spiral) {
    const changed = palette !== state.palette || spiral !== state.spiral;
    const spiralChanged = spiral !== state.spiral;
    state.palette = palette;
    state.spiral = spiral;
    const black = palette >= 7 && palette <= 14;
    document.querySelector(`input[name="palette"][value="${black ? 7 : palette}"]`).checked = true;
    if (black) $('black-palette').value = String(palette);
    document.querySelector(`input[name="spiral"][value="${spiral}"]`).checked = true;
    if (changed) {
      if (state.inBrowser) layer.redraw();
      else layer.setUrl(V.tileUrlTemplate(palette, spiral));
      if (spiralChanged && shadeLayer) shadeLayer.redraw();
      views.restyle();
    }
    drawLegend();
    updateRender();
  }

  function paletteStrip(type) {
    const strip = document.createElement('canvas');
    strip.width = 256;
    strip.height = 1;
    strip.dataset.palette = String(type);
    const pixels = new ImageData(256, 1);
    V.palette(type).forEach(([r, g, b], i) => pixels.data.set([r, g, b, 255], 4 * i));
    strip.getContext('2d').putImageData(pixels, 0, 0);
    return strip;
  }

  function buildPalettePicker() {
    const box = $('palettes');
    for (const entry of V.paletteEntries()) {
      const type = entry.types[0];
      const label = document.createElement('label');
      const input = document.createElement('input');
      input.type = 'radio';
      input.name = 'palette';
      input.value = String(type);
      const name = document.createElement('span');
      if (entry.types.length > 1) {
        label.title = 'Palettes 7 to 14 are all black: eight identical copies, kept for the map command\'s numbering';
        name.textContent = '7–14 Black';
        const select = document.createElement('select');
        select.id = 'black-palette';
        select.setAttribute('aria-label', 'Which of the black palettes');
        for (const t of entry.types) select.add(new Option(String(t), String(t)));
        select.addEventListener('change', () => {
          input.checked = true;
          setLayer(Number(select.value), state.spiral);
          views.record(true);
        });
        label.append(input, name, paletteStrip(type), select);
        label.classList.add('black-group');
      } else {
        label.title = `Palette ${type} (${entry.name})`;
        name.textContent = `${type} ${entry.name}`;
        label.append(input, name, paletteStrip(type));
      }
      box.append(label);
    }
    const note = document.createElement('p');
    note.className = 'hint';
    note.textContent = 'Palettes 7 to 14 are eight identical all-black tables; the map command numbers them all.';
    box.after(note);
    box.addEventListener('change', (event) => {
      if (event.target.name !== 'palette') return;
      const type = Number(event.target.value);
      setLayer(type === 7 ? Number($('black-palette').value) : type, state.spiral);
      views.record(true);
    });
    document.querySelectorAll('input[name="spiral"]').forEach((input) => {
      input.addEventListener('change', () => {
        setLayer(state.palette, input.value);
        views.record(true);
      });
    });
  }

  // ---- legend: colour against height ----

  function drawLegend() {
    window.TerragramControls.drawLegend(state.palette);
  }

  // ---- render this view ----

  function currentRender() {
    let view;
    const map3d = views.map3d;
    if (map3d) {
      // The square around what the camera looks at, as seen from above.
      const c = views.current();
      const half = (V.unitsPerPixel(c.zoom) * Math.max(map3d.getContainer().clientWidth,
          map3d.getContainer().clientHeight)) / 2;
      view = {top: c.x - half, bottom: c.x + half, left: c.y - half, right: c.y + half};
    } else {
      const bounds = map.getBounds();
      view = {top: bounds.getSouth(), bottom: bounds.getNorth(), left: bounds.getWest(), right: bounds.getEast()};
    }
    const zoom = map3d ? V.planeZoom(map3d.getZoom()) : map.getZoom();
    const window = V.windowCoveringView(view, V.unitsPerPixel(zoom));
    return Object.assign(window, {palette: state.palette, spiral: state.spiral, size: state.size});
  }

  function updateRender() {
    if (!views) return;
    const render = currentRender();
    $('render-xmin').textContent = V.float32String(render.xmin);
    $('render-ymin').textContent = V.float32String(render.ymin);
    $('render-width').textContent = V.float32String(render.width);
    $('render-command').textContent = V.commandLine(render, state.program);
    const link = $('render-download');
    link.href = state.static ? '#' : V.mapUrl(render);
    link.textContent = `Download PNG (${render.size} × ${render.size})`;
    $('export-command').textContent = V.exportCommand(render, 'png', state.exportProgram);
    $('heights-png').href = V.heightsUrl(render, 'png');
    $('heights-tif').href = V.heightsUrl(render, 'tif');
  }

  function buildRenderPanel() {
    const select = $('render-size');
    const sizes = V.renderSizes(state.maxSize);
    for (const size of sizes) select.add(new Option(`${size} × ${size}`, String(size)));
    state.size = sizes.includes(1024) ? 1024 : sizes[0];
    select.value = String(state.size);
    select.addEventListener('change', () => {
      state.size = Number(select.value);
      updateRender();
    });
    $('copy-command').addEventListener('click', () => copyText($('copy-command'), $('render-command')));
    $('copy-export').addEventListener('click', () => copyText($('copy-export'), $('export-command')));
    $('render-download').addEventListener('click', renderDownloadHere);
    $('program-note').textContent = state.fromBuildTree ?
      'This server runs from a build tree: the commands name its programs there.' :
      'The commands work as printed once terragram is installed (README: Install, cmake --install ' +
      'or the package puts terragram and terragram-export on PATH).';
    if (!state.heights) {
      $('heights-downloads').hidden = true;
      const note = $('heights-note');
      note.hidden = false;
      note.textContent = 'This server does not serve heightmaps; the command above writes the same file.';
    }
  }

  // ---- what the map cannot show ----

  function updateNotices() {
    const view = views.current();
    const zoom = view.zoom;
    let far;
    if (views.map3d) {
      const bounds = views.map3d.getBounds();
      far = [bounds.getNorthWest(), bounds.getSouthEast()].some((corner) => {
        const p = views.planeOf(corner);
        return Math.max(Math.abs(p.x), Math.abs(p.y)) >= V.WEB_PLANE_REACH * 0.999;
      });
      notice('edge', far ? `The 3D view holds the plane within ±${V.WEB_PLANE_REACH} units of the origin: ` +
          'past that it shows nothing. The 2D map reaches further.' : null);
    } else {
      const b = map.getBounds();
      const reach = V.reachAtZoom(zoom);
      far = Math.max(Math.abs(b.getSouth()), Math.abs(b.getNorth()), Math.abs(b.getWest()), Math.abs(b.getEast())) >=
          reach;
      notice('edge', far ? `Edge of the reachable plane: at zoom ${zoom} the server has tiles only within ` +
          `±${reach} units of the origin. Zoom out to go further.` : null);
    }
    const step = Math.max(V.float32Step(view.x), V.float32Step(view.y));
    notice('precision', V.blockyAt(view.x, view.y, Math.floor(zoom)) ?
      `Far from the origin single precision spaces samples ${step} units apart, coarser than a screen pixel ` +
      `(${V.unitsPerPixel(Math.floor(zoom))} units): the map is blocky here, as terragram renders it.` : null);
  }

  // A tile failed: is the server there at all?
  let serverDown = false;
  let checking = false;
  async function checkServer() {
    if (checking) return;
    checking = true;
    try {
      const response = await fetch('health', {cache: 'no-store'});
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      if (serverDown) {
        serverDown = false;
        notice('server', null);
        layer.redraw();
        if (shadeLayer) shadeLayer.redraw();
      }
    } catch (error) {
      serverDown = true;
      notice('server', 'The server does not answer (stopped?): tiles cannot load. Trying again every few seconds.');
      setTimeout(() => { checking = false; checkServer(); }, HEALTH_POLL_MS);
      return;
    }
    checking = false;
  }

  // ---- a point's coordinates, height and index ----

  async function describePoint(x, y, zoom) {
    const z = Math.max(0, Math.min(V.MAX_ZOOM, Math.floor(zoom)));
    const w = V.tileUnits(z);
    const tx = Math.floor(y / w);
    const ty = Math.floor(x / w);
    const column = Math.min(255, Math.floor(((y - tx * w) / w) * V.TILE_PIXELS));
    const row = Math.min(255, Math.floor(((x - ty * w) / w) * V.TILE_PIXELS));
    const lines = [`x ${V.formatCoordinate(x, z)}, y ${V.formatCoordinate(y, z)}`];
    if (!V.tileIndexValid(tx, ty)) return lines.concat(['beyond the reachable plane at this zoom']);
    if (state.inBrowser) {
      // The sample itself, drawn here: its exact height.
      const point = await engine.sample({spiral: state.spiral, z, x: tx, y: ty, row, column}).catch(() => null);
      if (!point) return lines.concat(['height: unavailable', 'palette index: unavailable']);
      return lines.concat([Number.isNaN(point.height) ? 'height: none (the origin of the logarithmic spiral)' :
        `height ${point.height.toFixed(2)}`, `palette index ${point.index}`]);
    }
    // The greyscale palette's colour is the index itself.
    const grey = await loadPixels(`tiles/0/${state.spiral}/${z}/${tx}/${ty}.png`).catch(() => null);
    const index = grey ? grey.data[4 * (row * grey.width + column)] : null;
    let height = null;
    if (state.elevation) {
      const dem = await loadPixels(`dem/${state.spiral}/${z}/${tx}/${ty}.png`).catch(() => null);
      if (dem) height = heightAt(dem, column, row);
    }
    lines.push(height === null ? (state.elevation ? 'height: unavailable' : 'height: this server has no elevation tiles') :
      `height ${height.toFixed(2)}`);
    lines.push(index === null ? 'palette index: unavailable' : `palette index ${index}`);
    return lines;
  }

  async function showPoint(x, y, zoom, place) {
    const lines = await describePoint(x, y, zoom);
    const box = document.createElement('div');
    box.id = 'point-info';
    for (const line of lines) {
      const p = document.createElement('div');
      p.textContent = line;
      box.append(p);
    }
    place(box);
  }

  // ---- relief: hillshade and 3D ----

  function setHillshade(on) {
    state.hillshade = on && state.elevation;
    const button = $('toggle-hillshade');
    button.setAttribute('aria-pressed', String(state.hillshade));
    if (state.hillshade && !shadeLayer) {
      // In the palette tiles' pane, above them, so that it multiplies them.
      shadeLayer = new ShadeTiles({tileSize: V.TILE_PIXELS, minZoom: MIN_ZOOM, maxZoom: V.MAX_ZOOM, noWrap: true,
        className: 'hillshade', zIndex: 2});
      shadeLayer.addTo(map);
    } else if (!state.hillshade && shadeLayer) {
      shadeLayer.remove();
      shadeLayer = null;
    }
    if (views.map3d) views.map3d.setLayoutProperty('hillshade', 'visibility', state.hillshade ? 'visible' : 'none');
  }

  function style3d() {
    const webTiles = (path) => [C.absoluteUrl(`web/${path}/{z}/{x}/{y}.png`)];
    const tileSource = {tileSize: V.TILE_PIXELS, minzoom: V.WEB_ZOOM_OFFSET, maxzoom: V.WEB_MAX_TILE_ZOOM};
    const E = window.TerragramEngine;
    const palette = state.inBrowser ? [E.protocolUrl('palette', state.palette, state.spiral)] :
      webTiles(`tiles/${state.palette}/${state.spiral}`);
    const dem = state.inBrowser ? [E.protocolUrl('dem', state.palette, state.spiral)] : webTiles(`dem/${state.spiral}`);
    return V.terrainStyle({
      palette: Object.assign({tiles: palette}, tileSource),
      dem: state.elevation ? Object.assign({tiles: dem}, tileSource,
          {maxzoom: V.RELIEF_DEM_MAX_ZOOM + V.WEB_ZOOM_OFFSET}) : null,
      hillshade: state.hillshade,
      exaggeration: state.exaggeration,
    });
  }

  function buildRelief() {
    $('toggle-hillshade').addEventListener('click', () => {
      setHillshade(!state.hillshade);
      views.record();
    });
    if (!state.elevation) {
      $('toggle-hillshade').disabled = true;
      $('relief-note').textContent = 'This server has no elevation tiles: no hillshade, and 3D shows the map flat.';
    } else {
      $('relief-note').textContent = 'Exaggeration 1 keeps heights in proportion to distances on the plane.';
    }
  }

  // ---- toolbar, go to, keys ----

  function goHome() {
    views.fit(SAMPLE_VIEW);
  }

  function toggleFullscreen() {
    if (document.fullscreenElement) document.exitFullscreen();
    else document.documentElement.requestFullscreen().catch(() => {});
  }

  function togglePanel() {
    C.togglePanel(views.resize);
  }

  function goTo(text) {
    const target = V.parseGoTo(text);
    if (target.error) {
      notice('goto', `Go to: ${target.error}.`);
      return;
    }
    notice('goto', null);
    views.leave3d();
    if (target.kind === 'point') {
      map.setView([target.x, target.y], target.zoom === undefined ? map.getZoom() : target.zoom, {animate: false});
      return;
    }
    setLayer(target.palette, target.spiral);
    views.fit(V.windowSquare(target));
    views.record(true);
  }

  function buildToolbar() {
    $('home').addEventListener('click', goHome);
    $('share').addEventListener('click', () => copyText($('share'), null, location.href));
    $('fullscreen').addEventListener('click', toggleFullscreen);
    if (!document.fullscreenEnabled) $('fullscreen').hidden = true;
    $('toggle-panel').addEventListener('click', togglePanel);
    $('help-button').addEventListener('click', () => $('help').showModal());
    $('goto').addEventListener('submit', (event) => {
      event.preventDefault();
      goTo($('goto-input').value);
    });
    C.onKeys({
      '?': () => ($('help').open ? $('help').close() : $('help').showModal()),
      h: goHome, t: () => views.toggle3d(), f: toggleFullscreen, p: togglePanel,
      r: () => { if (state.elevation) { setHillshade(!state.hillshade); views.record(); } },
      g: () => $('goto-input').focus(),
    });
  }

  // ---- start ----

  // Recounts the legend's clipped ends on screen (viewer-controls.js).
  let countEnds = null;

  // The palette tiles: the server's images, or canvases drawn here.
  function makeLayer() {
    const options = {tileSize: V.TILE_PIXELS, minZoom: MIN_ZOOM, maxZoom: V.MAX_ZOOM, noWrap: true};
    const made = state.inBrowser ?
      window.TerragramEngine.engineLayer(engine, () => ({kind: 'palette', palette: state.palette, spiral: state.spiral}),
          options) :
      new PlaneTiles(V.tileUrlTemplate(state.palette, state.spiral), options);
    made.on('load', () => {
      if (countEnds) countEnds();
    });
    return made;
  }

  // Where the tiles are drawn: the server, or this browser with the engine
  // in WebAssembly (the same pixels). False when the engine cannot load.
  async function renderIn(browser) {
    if (browser && !engine) {
      try {
        engine = await window.TerragramEngine.load(state.engineUrl);
      } catch (error) {
        notice('engine', `The tiles cannot be drawn in this browser (${error.message}).`);
        return false;
      }
    }
    notice('engine', null);
    state.inBrowser = browser;
    document.querySelector(`input[name="render-in"][value="${browser ? 'browser' : 'server'}"]`).checked = true;
    if (!map) return true;
    layer.remove();
    layer = makeLayer();
    layer.addTo(map);
    if (shadeLayer) shadeLayer.redraw();
    views.restyle();
    return true;
  }

  function buildTileSource() {
    if (!state.engineUrl || state.static) return;
    $('tiles-section').hidden = false;
    document.querySelectorAll('input[name="render-in"]').forEach((input) => {
      input.addEventListener('change', async () => {
        if (!(await renderIn(input.value === 'browser'))) renderIn(false);
      });
    });
  }

  // The download renders the map command's PNG here when there is no
  // server to ask.
  function renderDownloadHere(event) {
    if (!state.static) return;
    event.preventDefault();
    const link = event.currentTarget;
    const render = currentRender();
    link.textContent = 'Rendering…';
    engine.mapPng(render).then((bytes) => {
      const url = URL.createObjectURL(new Blob([bytes], {type: 'image/png'}));
      const save = document.createElement('a');
      save.href = url;
      save.download = V.DEFAULT_OUTPUT;
      save.click();
      setTimeout(() => URL.revokeObjectURL(url), 60000);
    }, (error) => notice('render', `The map could not be rendered: ${error.message}`)).finally(updateRender);
  }

  async function startMap() {
    map = C.planeMap(state.version, {minZoom: MIN_ZOOM, maxZoom: V.MAX_ZOOM});
    layer = makeLayer();
    views = C.mapViews({
      map, state,
      style: style3d,
      zooms3d: [MIN_ZOOM, V.WEB_MAX_TILE_ZOOM - V.WEB_ZOOM_OFFSET + 1],
      mapOptions: {transformRequest: (url) => ({url: V.explorerTileUrl(url) || url})},
      prepare: (maplibre) => {
        if (state.engineUrl) {
          maplibre.addProtocol(window.TerragramEngine.SCHEME, (params, abort) =>
            window.TerragramEngine.load(state.engineUrl).then((loaded) => loaded.protocol(params, abort)));
        }
      },
      showPoint,
      fields: viewFields,
      follow: followView,
      changed: () => {
        updateRender();
        updateNotices();
        if (countEnds) countEnds();
      },
    });
    countEnds = C.followEndShares(map, () => layer, () => state.palette, () => Boolean(views.map3d));
    window.terragramViewer = {map, get layer() { return layer; }, state, get map3d() { return views.map3d; },
      get shadeLayer() { return shadeLayer; }, get engine() { return engine; }, renderIn};
    await views.start(() => {
      goHome();
      setLayer(state.palette, state.spiral);
    });
    layer.addTo(map);
    new ScaleControl().addTo(map);
    new PositionControl().addTo(map);
    map.on('click', (e) => {
      showPoint(e.latlng.lat, e.latlng.lng, map.getZoom(), (box) => {
        L.popup({autoPan: false}).setLatLng(e.latlng).setContent(box).openOn(map);
      });
    });
    // Keyboard zoom and pan work at once, without a click into the map first.
    map.getContainer().focus();
  }

  async function start() {
    let config = {};
    try {
      const response = await fetch('config.json', {cache: 'no-store'});
      if (!response.ok) throw new Error(`config.json: HTTP ${response.status}`);
      config = await response.json();
      if (Number.isInteger(config.maxSize) && config.maxSize >= 1) state.maxSize = config.maxSize;
      state.version = String(config.version || '');
      state.elevation = config.elevation === true;
      state.heights = config.heights === true;
      if (typeof config.terragram === 'string') {
        state.program = config.terragram;
        state.fromBuildTree = true;
      }
      if (typeof config.terragramExport === 'string') state.exportProgram = config.terragramExport;
      if (typeof config.engine === 'string') state.engineUrl = config.engine;
      state.static = config.static === true && state.engineUrl !== null;
    } catch (error) {
      showStatus(`Could not read the server's settings (${error.message}); assuming a largest render of ${state.maxSize}.`);
    }
    if (state.engineUrl && (state.static || config.render === 'browser')) {
      if (!(await renderIn(true)) && state.static) {
        showStatus('This page draws its map in the browser with WebAssembly, which did not load.');
        return;
      }
    }
    buildTileSource();
    buildPalettePicker();
    buildRenderPanel();
    buildRelief();
    buildToolbar();
    await startMap();
    window.terragramViewer.ready = true;
  }

  start();
})();
