// The parts of the map page that the explorer and a static site share and
// that need the page and Leaflet: the plane's coordinate system, the 2D
// map with its cursor position, scale bar and zoom level, the switch to
// the 3D view and back, the address that follows the view, the legend, the
// notices over the map, the status line, copying to the clipboard and the
// keys.
(function () {
  'use strict';
  const V = window.TerragramView;

  // Plane coordinates: lat is the map's row coordinate (x), lng its column
  // coordinate (y); both grow away from the top left corner of the screen.
  // One world unit is 2^z / 256 pixels at zoom z, so tile (z, x, y) covers
  // exactly the window xmin = y * w, ymin = x * w, width w = 2^(16 - z).
  const planeCrs = L.extend({}, L.CRS.Simple, {
    transformation: new L.Transformation(1 / V.TILE_PIXELS, 0, 1 / V.TILE_PIXELS, 0),
  });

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

  // Colour against height for a palette, on the #legend canvas with its
  // #legend-ticks labels, and the clipped ends as bands of their own
  // (#legend-high, #legend-low) that say how much of the view they cover.
  function drawLegend(type) {
    const canvas = document.getElementById('legend');
    // Another palette's shares no longer hold; they are counted again.
    if (canvas.dataset.shows !== String(type)) showEndShares(null);
    const {rows, ticks} = V.legendRows(type);
    const pixels = new ImageData(1, rows.length);
    rows.forEach((row, i) => pixels.data.set([...row.colour, 255], 4 * i));
    canvas.getContext('2d').putImageData(pixels, 0, 0);
    canvas.dataset.shows = String(type);
    const list = document.getElementById('legend-ticks');
    if (list.childElementCount === 0) {
      for (const height of ticks) {
        const item = document.createElement('li');
        item.textContent = String(height);
        // Row 255 - h of the bar is index h.
        item.style.top = `${((255 - height + 0.5) / 256) * 100}%`;
        list.append(item);
      }
    }
    for (const end of V.legendEnds(type)) {
      const band = document.getElementById(`legend-${end.key}`);
      band.querySelector('.legend-swatch').style.background = `rgb(${end.colour.join(',')})`;
      band.querySelector('.legend-end-label').textContent = end.label;
      band.dataset.index = String(end.index);
    }
  }

  // The shares of the view the clipped ends cover, after each label; null
  // clears them.
  function showEndShares(shares) {
    for (const key of ['high', 'low']) {
      const band = document.getElementById(`legend-${key}`);
      const share = shares && shares[key];
      band.querySelector('.legend-share').textContent = share ? `${share} of the view` : '';
      if (share) band.dataset.share = share;
      else delete band.dataset.share;
    }
  }

  // Counts, on a grid of points over the 2D map, the screen pixels of a
  // tile layer that show the colours of indices 255 and 0 (those whose
  // colour is theirs alone); points where the layer shows nothing (outside
  // a site's window, tiles not yet there) do not count.
  const SHARE_GRID = [96, 64];

  function endShares(map, layer, type) {
    const ends = V.legendEnds(type);
    const box = map.getContainer().getBoundingClientRect();
    const tiles = [...layer.getContainer().querySelectorAll('.leaflet-tile')].filter((t) =>
      (t.tagName === 'CANVAS' ? t.dataset.state === 'loaded' : t.complete && t.naturalWidth > 0) &&
        !t.closest('.leaflet-zoom-anim'));
    const thumbs = tiles.map((t) => {
      const r = t.getBoundingClientRect();
      const canvas = document.createElement('canvas');
      canvas.width = 64;
      canvas.height = 64;
      const context = canvas.getContext('2d', {willReadFrequently: true});
      context.imageSmoothingEnabled = false;
      context.drawImage(t, 0, 0, 64, 64);
      return {r, data: context.getImageData(0, 0, 64, 64).data};
    });
    const counts = {high: 0, low: 0};
    let total = 0;
    for (let row = 0; row < SHARE_GRID[1]; ++row) {
      for (let column = 0; column < SHARE_GRID[0]; ++column) {
        const x = box.left + ((column + 0.5) / SHARE_GRID[0]) * box.width;
        const y = box.top + ((row + 0.5) / SHARE_GRID[1]) * box.height;
        const thumb = thumbs.find((t) => x >= t.r.left && x < t.r.right && y >= t.r.top && y < t.r.bottom);
        if (!thumb) continue;
        const i = 4 * (Math.floor(((y - thumb.r.top) / thumb.r.height) * 64) * 64 +
            Math.floor(((x - thumb.r.left) / thumb.r.width) * 64));
        if (thumb.data[i + 3] === 0) continue;
        ++total;
        for (const end of ends) {
          if (thumb.data[i] === end.colour[0] && thumb.data[i + 1] === end.colour[1] &&
              thumb.data[i + 2] === end.colour[2]) {
            ++counts[end.key];
          }
        }
      }
    }
    const shares = {};
    for (const end of ends) shares[end.key] = end.countable ? V.shareText(counts[end.key], total) : '';
    return shares;
  }

  // Keeps the end bands' shares on what `layer` shows of the 2D map, for
  // the palette `type()`; `paused()` while another view (3D) is shown.
  // `layer` is the palette layer, or a function that gives the present one
  // for a page that swaps layers (and calls the returned function on each
  // new layer's 'load').
  function followEndShares(map, layer, type, paused) {
    const current = typeof layer === 'function' ? layer : () => layer;
    let pending = null;
    let counted = 0;
    const update = () => {
      pending = null;
      if (paused()) {
        showEndShares(null);
        return;
      }
      // Not yet on the map, or still loading: its 'load' comes later.
      const shown = current();
      if (!shown.getContainer() || shown.isLoading()) return;
      showEndShares(endShares(map, shown, type()));
      // How many times the shares were counted, for whoever waits on them.
      document.getElementById('legend-section').dataset.counted = String(++counted);
    };
    const later = () => {
      if (pending === null) pending = setTimeout(update, 50);
    };
    if (typeof layer !== 'function') layer.on('load', later);
    map.on('moveend', later);
    return later;
  }

  // One notice per key in #notices; setting a key to null removes it.
  function notice(key, text) {
    const box = document.getElementById('notices');
    let item = box.querySelector(`[data-key="${key}"]`);
    if (!text) {
      if (item) item.remove();
      return;
    }
    if (!item) {
      item = document.createElement('div');
      item.className = 'notice';
      item.dataset.key = key;
      const span = document.createElement('span');
      const close = document.createElement('button');
      close.type = 'button';
      close.className = 'notice-close';
      close.setAttribute('aria-label', 'Dismiss');
      close.textContent = '×';
      close.addEventListener('click', () => item.remove());
      item.append(span, close);
      box.append(item);
    }
    item.querySelector('span').textContent = text;
  }

  function showStatus(text) {
    const status = document.getElementById('status');
    status.textContent = text;
    status.hidden = false;
  }

  // The 2D map in #map with the zoom level shown over #stage; `options`
  // adds to or overrides the common ones.
  function planeMap(version, options) {
    const map = L.map('map', Object.assign({
      crs: planeCrs,
      keyboard: true,
      doubleClickZoom: true,
      scrollWheelZoom: true,
      // One notch of a mouse wheel (100 to 120 pixels) is one zoom level.
      wheelPxPerZoomLevel: 120,
      attributionControl: true,
    }, options));
    map.attributionControl.setPrefix(`terragram ${version}`);
    const zoomLevel = L.DomUtil.create('div', 'zoom-level');
    zoomLevel.id = 'zoom-level';
    document.getElementById('stage').append(zoomLevel);
    return map;
  }

  // An absolute URL for MapLibre, whose worker does not know the page's
  // address; by hand, as URL() would escape a tile template's braces.
  function absoluteUrl(path) {
    return location.origin + location.pathname.replace(/[^/]*$/, '') + path;
  }

  // ---- the 3D view and the address ----

  // The 3D view opens tilted, so that it shows the relief at once.
  const OPENING_PITCH = 60;

  // MapLibre's camera on a view, with the web-map grid offset k.
  function cameraOf(maplibre, view, k) {
    const c = V.webCamera(view, k);
    return {center: new maplibre.MercatorCoordinate(c.mx, c.my).toLngLat(), zoom: c.zoom, pitch: c.pitch,
      bearing: c.bearing};
  }

  // MapLibre and its stylesheet, loaded when the 3D view first opens.
  function importMaplibre() {
    const href = 'maplibre/maplibre-gl.css';
    if (!document.querySelector(`link[href="${href}"]`)) {
      const css = document.createElement('link');
      css.rel = 'stylesheet';
      css.href = href;
      document.head.append(css);
    }
    // Under .js names, which every stock server types as JavaScript; the
    // worker's name is then not the one MapLibre guesses, so it is given.
    return import('./maplibre/maplibre-gl.js').then((module) => {
      module.setWorkerUrl(absoluteUrl('maplibre/maplibre-gl-worker.js'));
      return module;
    });
  }

  // The page's views of the plane: the 2D map in #map, the 3D terrain map
  // that takes its place in #map3d while #toggle-3d is on, and the address,
  // whose fragment follows what is shown and which the page follows when it
  // changes (edited by hand, Back, Forward). What differs between pages:
  //   map         the 2D map; its zoom limits are the address's
  //   k           the web-map grid offset: the explorer's (undefined) or an archive's
  //   state       the page's state; the #exaggeration slider sets state.exaggeration
  //   threeD      false when there is no 3D view (a site without elevation tiles)
  //   style()     the 3D map's style
  //   zooms3d     [lowest, highest] plane zoom of the 3D camera
  //   mapOptions  more options for the 3D map (the explorer's transformRequest)
  //   prepare(maplibre)  once, when MapLibre has loaded (the site's archive protocol)
  //   showPoint(x, y, zoom, place)  what a click on the 3D map shows, if anything
  //   fields()    what a view holds besides the camera: palette, spiral, ...
  //   follow(view)  shows those of a view the address asks for
  //   check(view)   notices about what of such a view the page cannot show
  //   changed()   after each move, switch and address followed
  function mapViews(o) {
    const {map, k, state} = o;
    const threeD = o.threeD !== false;
    let maplibre = null;
    let map3d = null;
    // While MapLibre loads and the 3D map is made: its promise, which
    // toggles wait out.
    let opening = null;
    // The fragment that describes what the page shows now.
    let shownHash = '';
    // Set while the page follows the address, so that the moves this makes
    // do not write the address back.
    let following = false;

    function current() {
      const fields = o.fields();
      if (map3d) {
        const m = maplibre.MercatorCoordinate.fromLngLat(map3d.getCenter());
        return Object.assign(V.cameraView({mx: m.x, my: m.y, zoom: map3d.getZoom(), pitch: map3d.getPitch(),
          bearing: map3d.getBearing()}, state.exaggeration, k), fields);
      }
      const centre = map.getCenter();
      return Object.assign({zoom: map.getZoom(), x: centre.lat, y: centre.lng}, fields);
    }

    // The plane point under a point of the 3D map.
    function planeOf(lngLat) {
      const m = maplibre.MercatorCoordinate.fromLngLat(lngLat);
      return V.mercatorToPlane(m.x, m.y, k);
    }

    function zoom2d(zoom) {
      return Math.min(map.getMaxZoom(), Math.max(map.getMinZoom(), Math.round(zoom)));
    }

    function refresh() {
      const view = current();
      document.getElementById('zoom-level').textContent = `zoom ${map3d ? view.zoom.toFixed(1) : view.zoom}`;
      o.changed();
    }

    // ---- the address ----

    // Pan, zoom and tilt replace the address (Back leaves the page); a
    // `step` (the explorer's palette or spiral) is a history entry of its own.
    function record(step = false) {
      if (following) return;
      const hash = V.formatHash(current());
      if (hash === shownHash) return;
      shownHash = hash;
      if (step) history.pushState(null, '', hash);
      else history.replaceState(null, '', hash);
    }

    function rewriteAddress() {
      shownHash = V.formatHash(current());
      if (location.hash !== shownHash) history.replaceState(null, '', shownHash);
    }

    function moved() {
      refresh();
      record();
    }

    // Shows the address's view; false when it holds none.
    async function followAddress() {
      const {view, notices} = V.readHash(location.hash, map.getMinZoom(), map.getMaxZoom());
      const cannot = view && o.check ? o.check(view) : [];
      notice('address', notices.concat(cannot).join(' ') || null);
      if (!view) return false;
      // Back and Forward bring a popstate and a hashchange: one is enough.
      shownHash = location.hash;
      const three = Boolean(view.three) && threeD;
      following = true;
      try {
        if (!three) leave3d();
        // The 2D map always has a view, even behind the 3D one.
        map.setView([view.x, view.y], zoom2d(view.zoom), {animate: false});
        if (o.follow) o.follow(view);
        if (three) {
          exaggerationChosen = true;
          setExaggeration(view.three.exaggeration);
          await enter3d(view);
        }
      } finally {
        following = false;
      }
      refresh();
      rewriteAddress();
      return true;
    }

    async function onAddressChange() {
      if (location.hash === shownHash) return;
      // An address that holds no view: keep what is on screen, and say so.
      if (!(await followAddress())) rewriteAddress();
    }

    // Shows the address's view, or calls `home` when it holds none; from
    // then on the address and the view follow each other.
    async function start(home) {
      if (!(await followAddress())) {
        home();
        rewriteAddress();
      }
      map.on('moveend', () => {
        if (!map3d) moved();
      });
      window.addEventListener('popstate', onAddressChange);
      window.addEventListener('hashchange', onAddressChange);
      refresh();
    }

    // ---- the 3D switch ----

    function showMaps(three) {
      document.getElementById('map3d').hidden = !three;
      document.getElementById('map').hidden = three;
      document.getElementById('toggle-3d').setAttribute('aria-pressed', String(three));
    }

    // Said over the map, and on the console, where the browser tests look.
    function failed(error) {
      const message = error && error.message ? error.message : String(error);
      console.error('3D view:', message);
      notice('3d', `The 3D view failed: ${message}`);
    }

    async function open3d(view) {
      try {
        if (!maplibre) {
          const module = await importMaplibre();
          if (o.prepare) o.prepare(module);
          maplibre = module;
        }
        const m = new maplibre.Map(Object.assign({
          container: document.getElementById('map3d'),
          maxPitch: V.MAX_PITCH,
          attributionControl: false,
          renderWorldCopies: false,
          canvasContextAttributes: {preserveDrawingBuffer: true},
          style: o.style(),
          minZoom: V.webMapZoom(o.zooms3d[0], k),
          maxZoom: V.webMapZoom(o.zooms3d[1], k),
        }, o.mapOptions, cameraOf(maplibre, view, k)));
        map3d = m;
        m.addControl(new maplibre.NavigationControl({visualizePitch: true}), 'top-left');
        m.on('moveend', moved);
        m.on('error', (e) => failed(e.error || e));
        if (o.showPoint) {
          m.on('click', (e) => {
            const p = planeOf(e.lngLat);
            o.showPoint(p.x, p.y, V.planeZoom(m.getZoom(), k), (box) => {
              new maplibre.Popup({closeOnMove: false}).setLngLat(e.lngLat).setDOMContent(box).addTo(m);
            });
          });
        }
        // The camera is set: the address can follow at once, while the tiles
        // load (on a slow server that takes a while).
      } catch (error) {
        // No MapLibre, or no WebGL: the 2D map stays.
        leave3d();
        showMaps(false);
        failed(error);
      }
    }

    async function enter3d(view) {
      showMaps(true);
      if (map3d) {
        map3d.resize();
        map3d.jumpTo(cameraOf(maplibre, view, k));
        return;
      }
      if (!opening) opening = open3d(view).finally(() => { opening = null; });
      await opening;
    }

    function leave3d() {
      if (!map3d) return;
      const view = current();
      map3d.remove();
      map3d = null;
      notice('3d', null);
      showMaps(false);
      map.invalidateSize();
      map.setView([view.x, view.y], zoom2d(view.zoom), {animate: false});
    }

    async function toggle3d() {
      if (!threeD || opening) return;
      if (map3d) {
        leave3d();
      } else {
        const view = current();
        if (!exaggerationChosen) setExaggeration(V.openingExaggeration(view.zoom));
        view.three = {pitch: OPENING_PITCH, bearing: 0, exaggeration: state.exaggeration};
        await enter3d(view);
      }
      moved();
    }

    // A new style (the explorer's palette or spiral) on the same camera.
    function restyle() {
      if (!map3d) return;
      const view = current();
      map3d.setStyle(o.style());
      map3d.jumpTo(cameraOf(maplibre, view, k));
    }

    function resize() {
      map.invalidateSize();
      if (map3d) map3d.resize();
    }

    // The 2D map on a square of the plane.
    function fit(square) {
      leave3d();
      map.fitBounds([[square.top, square.left], [square.bottom, square.right]], {animate: false});
    }

    // ---- exaggeration ----

    const slider = document.getElementById('exaggeration');
    // Until the slider or an address sets one, the 3D view opens with the
    // exaggeration that suits its zoom.
    let exaggerationChosen = false;

    function setExaggeration(value) {
      state.exaggeration = value;
      slider.value = String(value);
      document.getElementById('exaggeration-value').textContent = `${value}×`;
      if (map3d && map3d.getTerrain()) map3d.setTerrain(V.terrainOf(value, k));
    }

    slider.addEventListener('input', () => {
      exaggerationChosen = true;
      setExaggeration(Number(slider.value));
    });
    slider.addEventListener('change', () => record());
    document.getElementById('toggle-3d').addEventListener('click', toggle3d);

    return {
      get map3d() { return map3d; },
      current, planeOf, refresh, record, start, toggle3d, leave3d, restyle, resize, fit,
    };
  }

  // Copies an element's text (or a given text) and says so on the button.
  function copyText(button, element, text = element.textContent) {
    const label = button.textContent;
    const done = () => {
      button.textContent = 'Copied';
      setTimeout(() => { button.textContent = label; }, 1500);
    };
    const fallback = () => {
      // Without the clipboard API (an insecure origin), copy the selection.
      if (element) {
        const range = document.createRange();
        range.selectNodeContents(element);
        const selection = getSelection();
        selection.removeAllRanges();
        selection.addRange(range);
      }
      if (element && document.execCommand('copy')) done();
      else button.textContent = 'Press Ctrl+C';
    };
    if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(text).then(done, fallback);
    else fallback();
  }

  // Single keys without modifiers, outside form fields; while the #help
  // dialog is open only '?' counts.
  function onKeys(actions) {
    document.addEventListener('keydown', (event) => {
      if (event.ctrlKey || event.metaKey || event.altKey) return;
      if (event.target.closest && event.target.closest('input, select, textarea')) return;
      const help = document.getElementById('help');
      if (help && help.open && event.key !== '?') return;
      const action = actions[event.key];
      if (action) {
        event.preventDefault();
        action();
      }
    });
  }

  // Shows or hides the side panel; `resize` lets the maps fit the room.
  function togglePanel(resize) {
    const collapsed = document.body.classList.toggle('panel-collapsed');
    document.getElementById('toggle-panel').setAttribute('aria-expanded', String(!collapsed));
    resize();
  }

  window.TerragramControls = {
    planeCrs, PositionControl, ScaleControl, drawLegend, showEndShares, followEndShares, notice, showStatus, planeMap, absoluteUrl, mapViews,
    copyText, onKeys, togglePanel,
  };
})();
