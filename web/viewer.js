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
    hillshade: false, three: null,  // three: {pitch, bearing, exaggeration} while the 3D view is on
    exaggeration: V.RELIEF_DEFAULTS.exaggeration,
  };
  let map;
  let layer;
  let shadeLayer = null;
  let map3d = null;
  let maplibre = null;
  // The fragment that describes what the page shows now.
  let shownHash = '';
  // Set while the page follows the address, so that the moves this makes
  // do not write the address back.
  let followingAddress = false;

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
      const url = V.demUrlTemplate(state.spiral).replace('{z}', coords.z).replace('{x}', coords.x)
          .replace('{y}', coords.y);
      loadPixels(url).then((pixels) => {
        drawHillshade(canvas, pixels, V.unitsPerPixel(coords.z));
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

  // Light from the upper left at 45 degrees.
  function drawHillshade(canvas, pixels, unitsPerSample) {
    const n = pixels.width;
    const out = new ImageData(n, n);
    const azimuth = (315 * Math.PI) / 180;
    const altitude = (45 * Math.PI) / 180;
    // Heights are small beside the distances of a zoomed-out view: the
    // slope is taken per screen pixel so that relief shows at every zoom.
    const scale = 2 / Math.max(1, Math.sqrt(unitsPerSample));
    for (let r = 0; r < n; ++r) {
      for (let c = 0; c < n; ++c) {
        const dx = slopeAlong((i) => heightAt(pixels, i, r), c, n) * scale;
        const dy = slopeAlong((i) => heightAt(pixels, c, i), r, n) * scale;
        const slope = Math.atan(Math.hypot(dx, dy));
        const aspect = Math.atan2(dy, -dx);
        let light = Math.sin(altitude) * Math.cos(slope) +
            Math.cos(altitude) * Math.sin(slope) * Math.cos(azimuth - Math.PI / 2 - aspect);
        if (!Number.isFinite(light)) light = 1;
        const v = Math.round(255 * Math.min(1, Math.max(0, light / Math.sin(altitude))));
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

  function currentView() {
    if (map3d) {
      const centre = map3d.getCenter();
      const m = maplibre.MercatorCoordinate.fromLngLat(centre);
      const p = V.mercatorToPlane(m.x, m.y);
      return {
        zoom: Math.round(V.planeZoom(map3d.getZoom()) * 100) / 100, x: p.x, y: p.y,
        palette: state.palette, spiral: state.spiral,
        three: {pitch: map3d.getPitch(), bearing: V.normaliseBearing(map3d.getBearing()),
          exaggeration: state.exaggeration},
        hillshade: state.hillshade,
      };
    }
    const centre = map.getCenter();
    return {zoom: map.getZoom(), x: centre.lat, y: centre.lng, palette: state.palette, spiral: state.spiral,
      hillshade: state.hillshade};
  }

  // ---- permalink ----

  // Pan, zoom and tilt replace the address (Back leaves the page); a
  // palette or spiral change is a step of its own.
  function recordView(step = false) {
    if (followingAddress) return;
    const hash = V.formatHash(currentView());
    if (hash === shownHash) return;
    shownHash = hash;
    if (step) history.pushState(null, '', hash);
    else history.replaceState(null, '', hash);
  }

  async function showView(view) {
    followingAddress = true;
    try {
      if (!view.three) leave3d();
      // The 2D map always has a view, even behind the 3D one.
      map.setView([view.x, view.y], Math.min(V.MAX_ZOOM, Math.max(MIN_ZOOM, Math.round(view.zoom))), {animate: false});
      setLayer(view.palette, view.spiral);
      setHillshade(Boolean(view.hillshade));
      if (view.three) {
        state.exaggeration = view.three.exaggeration;
        $('exaggeration').value = String(state.exaggeration);
        showExaggeration();
        await enter3d(view);
      }
    } finally {
      followingAddress = false;
    }
    updateRender();
    updateNotices();
  }

  // Shows the address's view; false when it holds none.
  async function applyHash() {
    const {view, notices} = V.readHash(location.hash, MIN_ZOOM, V.MAX_ZOOM);
    notice('address', notices.length ? notices.join(' ') : null);
    if (!view) return false;
    await showView(view);
    shownHash = V.formatHash(currentView());
    if (location.hash !== shownHash) history.replaceState(null, '', shownHash);
    return true;
  }

  async function onHistoryMove() {
    if (location.hash === shownHash) return;
    if (!(await applyHash())) {
      // An address that holds no view: keep what is on screen, and say so.
      shownHash = V.formatHash(currentView());
      history.replaceState(null, '', shownHash);
    }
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
      layer.setUrl(V.tileUrlTemplate(palette, spiral));
      if (spiralChanged && shadeLayer) shadeLayer.redraw();
      if (map3d) restyle3d();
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
          recordView(true);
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
      recordView(true);
    });
    document.querySelectorAll('input[name="spiral"]').forEach((input) => {
      input.addEventListener('change', () => {
        setLayer(state.palette, input.value);
        recordView(true);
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
    if (map3d) {
      // The square around what the camera looks at, as seen from above.
      const c = currentView();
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
    if (!map) return;
    const render = currentRender();
    $('render-xmin').textContent = V.float32String(render.xmin);
    $('render-ymin').textContent = V.float32String(render.ymin);
    $('render-width').textContent = V.float32String(render.width);
    $('render-command').textContent = V.commandLine(render, state.program);
    const link = $('render-download');
    link.href = V.mapUrl(render);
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
    if (!map) return;
    const view = currentView();
    const zoom = view.zoom;
    let far;
    if (map3d) {
      const bounds = map3d.getBounds();
      far = [bounds.getNorthWest(), bounds.getSouthEast()].some((corner) => {
        const m = maplibre.MercatorCoordinate.fromLngLat(corner);
        const p = V.mercatorToPlane(m.x, m.y);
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
    $('zoom-level').textContent = `zoom ${map3d ? view.zoom.toFixed(1) : view.zoom}`;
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
    if (map3d) map3d.setLayoutProperty('hillshade', 'visibility', state.hillshade ? 'visible' : 'none');
  }

  function style3d() {
    const webTiles = (path) => [C.absoluteUrl(`web/${path}/{z}/{x}/{y}.png`)];
    const tileSource = {tileSize: V.TILE_PIXELS, minzoom: V.WEB_ZOOM_OFFSET, maxzoom: V.WEB_MAX_TILE_ZOOM};
    const sources = {
      palette: Object.assign({type: 'raster', tiles: webTiles(`tiles/${state.palette}/${state.spiral}`)}, tileSource),
    };
    const layers = [
      {id: 'background', type: 'background', paint: {'background-color': '#20242a'}},
      {id: 'palette', type: 'raster', source: 'palette', paint: {'raster-resampling': 'nearest',
        'raster-fade-duration': 0}},
    ];
    const style = {version: 8, sources, layers};
    if (state.elevation) {
      const dem = () => Object.assign({type: 'raster-dem', encoding: 'terrarium',
        tiles: webTiles(`dem/${state.spiral}`)}, tileSource);
      sources.terrain = dem();
      sources.shade = dem();
      layers.push({id: 'hillshade', type: 'hillshade', source: 'shade',
        layout: {visibility: state.hillshade ? 'visible' : 'none'},
        paint: {'hillshade-exaggeration': 0.6, 'hillshade-shadow-color': '#000000'}});
      style.terrain = {source: 'terrain', exaggeration: state.exaggeration * V.METRES_PER_UNIT};
    }
    return style;
  }

  function restyle3d() {
    const view = currentView();
    map3d.setStyle(style3d());
    map3d.jumpTo(cameraOf(view));
  }

  function cameraOf(view) {
    return C.cameraOf(maplibre, view);
  }

  async function loadMaplibre() {
    if (!maplibre) maplibre = await import('./maplibre/maplibre-gl.mjs');
    return maplibre;
  }

  async function enter3d(view) {
    await loadMaplibre();
    const container = $('map3d');
    container.hidden = false;
    $('map').hidden = true;
    $('toggle-3d').setAttribute('aria-pressed', 'true');
    if (!map3d) {
      map3d = C.terrainMap(maplibre, {
        style: style3d(),
        minZoom: V.webMapZoom(0),
        maxZoom: V.webMapZoom(V.WEB_MAX_TILE_ZOOM - V.WEB_ZOOM_OFFSET) + 1,
        transformRequest: (url) => ({url: V.explorerTileUrl(url) || url}),
        ...cameraOf(view),
      });
      map3d.on('moveend', () => {
        updateRender();
        updateNotices();
        recordView();
      });
      map3d.on('click', (e) => {
        const m = maplibre.MercatorCoordinate.fromLngLat(e.lngLat);
        const p = V.mercatorToPlane(m.x, m.y);
        showPoint(p.x, p.y, V.planeZoom(map3d.getZoom()), (box) => {
          new maplibre.Popup({closeOnMove: false}).setLngLat(e.lngLat).setDOMContent(box).addTo(map3d);
        });
      });
      map3d.on('error', (e) => console.warn('3D view:', e.error && e.error.message));
      window.terragramViewer.map3d = map3d;
      await new Promise((resolve) => map3d.once('load', resolve));
    } else {
      map3d.resize();
      map3d.jumpTo(cameraOf(view));
    }
    state.three = view.three || {...V.RELIEF_DEFAULTS};
  }

  function leave3d() {
    if (!map3d) return;
    const view = currentView();
    map3d.remove();
    map3d = null;
    window.terragramViewer.map3d = null;
    state.three = null;
    $('map3d').hidden = true;
    $('map').hidden = false;
    $('toggle-3d').setAttribute('aria-pressed', 'false');
    map.invalidateSize();
    map.setView([view.x, view.y], Math.max(MIN_ZOOM, Math.min(V.MAX_ZOOM, Math.round(view.zoom))), {animate: false});
  }

  async function toggle3d() {
    if (map3d) {
      leave3d();
    } else {
      const view = currentView();
      view.three = {pitch: 60, bearing: 0, exaggeration: state.exaggeration};
      await enter3d(view);
    }
    updateRender();
    updateNotices();
    recordView();
  }

  function showExaggeration() {
    $('exaggeration-value').textContent = `${state.exaggeration}×`;
  }

  function buildRelief() {
    const slider = $('exaggeration');
    slider.addEventListener('input', () => {
      state.exaggeration = Number(slider.value);
      showExaggeration();
      if (map3d && state.elevation) map3d.setTerrain({source: 'terrain', exaggeration: state.exaggeration * V.METRES_PER_UNIT});
    });
    slider.addEventListener('change', () => recordView());
    $('toggle-3d').addEventListener('click', toggle3d);
    $('toggle-hillshade').addEventListener('click', () => {
      setHillshade(!state.hillshade);
      recordView();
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
    if (map3d) leave3d();
    map.fitBounds([[SAMPLE_VIEW.top, SAMPLE_VIEW.left], [SAMPLE_VIEW.bottom, SAMPLE_VIEW.right]], {animate: false});
  }

  function toggleFullscreen() {
    if (document.fullscreenElement) document.exitFullscreen();
    else document.documentElement.requestFullscreen().catch(() => {});
  }

  function togglePanel() {
    C.togglePanel(() => {
      map.invalidateSize();
      if (map3d) map3d.resize();
    });
  }

  function goTo(text) {
    const target = V.parseGoTo(text);
    if (target.error) {
      notice('goto', `Go to: ${target.error}.`);
      return;
    }
    notice('goto', null);
    if (map3d) leave3d();
    if (target.kind === 'point') {
      map.setView([target.x, target.y], target.zoom === undefined ? map.getZoom() : target.zoom, {animate: false});
      return;
    }
    setLayer(target.palette, target.spiral);
    const square = V.windowSquare(target);
    map.fitBounds([[square.top, square.left], [square.bottom, square.right]], {animate: false});
    recordView(true);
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
      h: goHome, t: toggle3d, f: toggleFullscreen, p: togglePanel,
      r: () => { if (state.elevation) { setHillshade(!state.hillshade); recordView(); } },
      g: () => $('goto-input').focus(),
    });
  }

  // ---- start ----

  async function startMap() {
    map = C.planeMap(state.version, {minZoom: MIN_ZOOM, maxZoom: V.MAX_ZOOM});
    layer = new PlaneTiles(V.tileUrlTemplate(state.palette, state.spiral), {
      tileSize: V.TILE_PIXELS,
      minZoom: MIN_ZOOM,
      maxZoom: V.MAX_ZOOM,
      noWrap: true,
    });
    window.terragramViewer = {map, layer, state, map3d: null, get shadeLayer() { return shadeLayer; }};
    if (!(await applyHash())) {
      map.fitBounds([[SAMPLE_VIEW.top, SAMPLE_VIEW.left], [SAMPLE_VIEW.bottom, SAMPLE_VIEW.right]], {animate: false});
      setLayer(state.palette, state.spiral);
      shownHash = V.formatHash(currentView());
      history.replaceState(null, '', shownHash);
    }
    layer.addTo(map);
    new ScaleControl().addTo(map);
    new PositionControl().addTo(map);
    map.on('moveend', () => {
      if (map3d) return;
      updateRender();
      updateNotices();
      recordView();
    });
    map.on('click', (e) => {
      showPoint(e.latlng.lat, e.latlng.lng, map.getZoom(), (box) => {
        L.popup({autoPan: false}).setLatLng(e.latlng).setContent(box).openOn(map);
      });
    });
    window.addEventListener('popstate', onHistoryMove);
    window.addEventListener('hashchange', onHistoryMove);
    updateRender();
    updateNotices();
    // Keyboard zoom and pan work at once, without a click into the map first.
    map.getContainer().focus();
  }

  async function start() {
    try {
      const response = await fetch('config.json', {cache: 'no-store'});
      if (!response.ok) throw new Error(`config.json: HTTP ${response.status}`);
      const config = await response.json();
      if (Number.isInteger(config.maxSize) && config.maxSize >= 1) state.maxSize = config.maxSize;
      state.version = String(config.version || '');
      state.elevation = config.elevation === true;
      state.heights = config.heights === true;
      if (typeof config.terragram === 'string') {
        state.program = config.terragram;
        state.fromBuildTree = true;
      }
      if (typeof config.terragramExport === 'string') state.exportProgram = config.terragramExport;
    } catch (error) {
      showStatus(`Could not read the server's settings (${error.message}); assuming a largest render of ${state.maxSize}.`);
    }
    buildPalettePicker();
    buildRenderPanel();
    buildRelief();
    buildToolbar();
    await startMap();
    window.terragramViewer.ready = true;
  }

  start();
})();
