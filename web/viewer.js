// The explorer page: a Leaflet map over terragram's infinite plane, a
// palette and spiral picker, a permalink in the address's fragment, and the
// command line that renders the current view.
(function () {
  'use strict';
  const V = window.TerragramView;

  // The README's sample map: m sample.png -2000 -2000 4000 1024
  const SAMPLE_VIEW = {top: -2000, left: -2000, bottom: 2000, right: 2000};
  const MIN_ZOOM = 0;

  const state = {palette: 1, spiral: 'log', size: 1024, maxSize: 8192, version: ''};
  let map;
  let layer;
  // The fragment that describes what the page shows now; history entries
  // are added only when the view moves away from it.
  let shownHash = '';
  // Set while the page follows the address, so that the moves this makes
  // add no history entries of their own.
  let followingAddress = false;

  // Plane coordinates: lat is the map's row coordinate (x), lng its column
  // coordinate (y); both grow away from the top left corner of the screen.
  // One world unit is 2^z / 256 pixels at zoom z, so tile (z, x, y) covers
  // exactly the window xmin = y * w, ymin = x * w, width w = 2^(16 - z).
  const planeCrs = L.extend({}, L.CRS.Simple, {
    transformation: new L.Transformation(1 / V.TILE_PIXELS, 0, 1 / V.TILE_PIXELS, 0),
  });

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
      setTimeout(() => {
        if (tile.isConnected && tile.src === src) tile.src = src;
      }, 1000 * Math.pow(2, tries));
    },
  });

  function $(id) {
    return document.getElementById(id);
  }

  function showStatus(text) {
    const status = $('status');
    status.textContent = text;
    status.hidden = false;
  }

  function currentView() {
    const centre = map.getCenter();
    return {zoom: map.getZoom(), x: centre.lat, y: centre.lng, palette: state.palette, spiral: state.spiral};
  }

  // ---- permalink ----

  function recordView() {
    if (followingAddress) return;
    const hash = V.formatHash(currentView());
    if (hash === shownHash) return;
    shownHash = hash;
    history.pushState(null, '', hash);
  }

  function applyHash() {
    const view = V.parseHash(location.hash, MIN_ZOOM, V.MAX_ZOOM);
    if (!view) return false;
    shownHash = V.formatHash(view);
    if (location.hash !== shownHash) history.replaceState(null, '', shownHash);
    followingAddress = true;
    try {
      map.setView([view.x, view.y], view.zoom, {animate: false});
      setLayer(view.palette, view.spiral);
    } finally {
      followingAddress = false;
    }
    return true;
  }

  function onHistoryMove() {
    if (location.hash === shownHash) return;
    if (!applyHash()) {
      // An address edited into something unreadable: show what is on screen.
      shownHash = V.formatHash(currentView());
      history.replaceState(null, '', shownHash);
    }
  }

  // ---- palette and spiral ----

  function setLayer(palette, spiral) {
    const changed = palette !== state.palette || spiral !== state.spiral;
    state.palette = palette;
    state.spiral = spiral;
    document.querySelector(`input[name="palette"][value="${palette}"]`).checked = true;
    document.querySelector(`input[name="spiral"][value="${spiral}"]`).checked = true;
    if (changed) layer.setUrl(V.tileUrlTemplate(palette, spiral));
    updateRender();
  }

  function buildPalettePicker() {
    const box = $('palettes');
    for (let type = 0; type < V.PALETTE_COUNT; ++type) {
      const label = document.createElement('label');
      label.title = `Palette ${type} (${V.paletteName(type)})`;
      const input = document.createElement('input');
      input.type = 'radio';
      input.name = 'palette';
      input.value = String(type);
      const name = document.createElement('span');
      name.textContent = `${type} ${V.paletteName(type)}`;
      const strip = document.createElement('canvas');
      strip.width = 256;
      strip.height = 1;
      strip.dataset.palette = String(type);
      const pixels = new ImageData(256, 1);
      V.palette(type).forEach(([r, g, b], i) => pixels.data.set([r, g, b, 255], 4 * i));
      strip.getContext('2d').putImageData(pixels, 0, 0);
      label.append(input, name, strip);
      box.append(label);
    }
    box.addEventListener('change', (event) => {
      setLayer(Number(event.target.value), state.spiral);
      recordView();
    });
    document.querySelectorAll('input[name="spiral"]').forEach((input) => {
      input.addEventListener('change', () => {
        setLayer(state.palette, input.value);
        recordView();
      });
    });
  }

  // ---- render this view ----

  function currentRender() {
    const bounds = map.getBounds();
    const view = {top: bounds.getSouth(), bottom: bounds.getNorth(), left: bounds.getWest(), right: bounds.getEast()};
    const window = V.windowCoveringView(view, V.unitsPerPixel(map.getZoom()));
    return Object.assign(window, {palette: state.palette, spiral: state.spiral, size: state.size});
  }

  function updateRender() {
    if (!map) return;
    const render = currentRender();
    $('render-xmin').textContent = V.float32String(render.xmin);
    $('render-ymin').textContent = V.float32String(render.ymin);
    $('render-width').textContent = V.float32String(render.width);
    $('render-command').textContent = V.commandLine(render);
    const link = $('render-download');
    link.href = V.mapUrl(render);
    link.textContent = `Download PNG (${render.size} × ${render.size})`;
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
    $('copy-command').addEventListener('click', copyCommand);
  }

  function copyCommand() {
    const button = $('copy-command');
    const text = $('render-command').textContent;
    const done = () => {
      button.textContent = 'Copied';
      setTimeout(() => { button.textContent = 'Copy'; }, 1500);
    };
    const fallback = () => {
      // Without the clipboard API (an insecure origin), copy the selection.
      const range = document.createRange();
      range.selectNodeContents($('render-command'));
      const selection = getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      if (document.execCommand('copy')) done();
      else button.textContent = 'Press Ctrl+C';
    };
    if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(text).then(done, fallback);
    else fallback();
  }

  // ---- cursor position and scale bar ----

  const PositionControl = L.Control.extend({
    options: {position: 'bottomleft'},
    onAdd: function (m) {
      const box = L.DomUtil.create('div', 'plane-position');
      box.id = 'cursor-position';
      box.textContent = 'x –, y –';
      m.on('mousemove', (e) => {
        const zoom = m.getZoom();
        box.textContent = `x ${V.formatCoordinate(e.latlng.lat, zoom)}, y ${V.formatCoordinate(e.latlng.lng, zoom)}`;
      });
      m.on('mouseout', () => { box.textContent = 'x –, y –'; });
      return box;
    },
  });

  const ScaleControl = L.Control.extend({
    options: {position: 'bottomleft', maxWidth: 120},
    onAdd: function (m) {
      const box = L.DomUtil.create('div', 'plane-scale');
      box.id = 'scale';
      const bar = L.DomUtil.create('div', 'plane-scale-bar', box);
      const label = L.DomUtil.create('span', '', box);
      const update = () => {
        const scale = V.scaleBar(m.getZoom(), this.options.maxWidth);
        bar.style.width = `${Math.round(scale.pixels)}px`;
        box.dataset.units = String(scale.units);
        label.textContent = `${scale.label} units`;
      };
      m.on('zoomend', update);
      update();
      return box;
    },
  });

  // ---- start ----

  function startMap() {
    map = L.map('map', {
      crs: planeCrs,
      minZoom: MIN_ZOOM,
      maxZoom: V.MAX_ZOOM,
      keyboard: true,
      doubleClickZoom: true,
      scrollWheelZoom: true,
      // One notch of a mouse wheel (100 to 120 pixels) is one zoom level.
      wheelPxPerZoomLevel: 120,
      attributionControl: true,
    });
    map.attributionControl.setPrefix(`terragram ${state.version}`);
    layer = new PlaneTiles(V.tileUrlTemplate(state.palette, state.spiral), {
      tileSize: V.TILE_PIXELS,
      minZoom: MIN_ZOOM,
      maxZoom: V.MAX_ZOOM,
      noWrap: true,
    });
    if (!applyHash()) {
      map.fitBounds([[SAMPLE_VIEW.top, SAMPLE_VIEW.left], [SAMPLE_VIEW.bottom, SAMPLE_VIEW.right]], {animate: false});
      setLayer(state.palette, state.spiral);
      shownHash = V.formatHash(currentView());
      history.replaceState(null, '', shownHash);
    }
    layer.addTo(map);
    new ScaleControl().addTo(map);
    new PositionControl().addTo(map);
    map.on('moveend', () => {
      updateRender();
      recordView();
    });
    window.addEventListener('popstate', onHistoryMove);
    window.addEventListener('hashchange', onHistoryMove);
    updateRender();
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
    } catch (error) {
      showStatus(`Could not read the server's settings (${error.message}); assuming a largest render of ${state.maxSize}.`);
    }
    buildPalettePicker();
    buildRenderPanel();
    startMap();
    // For the browser test and for the curious at the console.
    window.terragramViewer = {map, layer, state};
  }

  start();
})();
