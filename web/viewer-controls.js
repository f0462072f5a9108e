// The parts of the map page that the explorer and a static site share and
// that need the page and Leaflet: the plane's coordinate system, the 2D
// map with its cursor position, scale bar and zoom level, the 3D map's
// camera and settings, the legend, the notices over the map, the status
// line, copying to the clipboard and the keys.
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
  // #legend-ticks labels.
  function drawLegend(type) {
    const canvas = document.getElementById('legend');
    const {rows, ticks} = V.legendRows(type);
    const pixels = new ImageData(1, rows.length);
    rows.forEach((row, i) => pixels.data.set([...row.colour, 255], 4 * i));
    canvas.getContext('2d').putImageData(pixels, 0, 0);
    canvas.dataset.shows = String(type);
    const list = document.getElementById('legend-ticks');
    if (list.childElementCount === 0) {
      for (const height of ticks) {
        const item = document.createElement('li');
        item.textContent = height === 1 ? '≤ 1' : String(height);
        // Row 255 - h of the bar is index h.
        item.style.top = `${((255 - height + 0.5) / 256) * 100}%`;
        list.append(item);
      }
    }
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

  // MapLibre's camera for a view, with the web-map grid offset k.
  function cameraOf(maplibre, view, k) {
    const m = V.planeToMercator(view.x, view.y, k);
    const three = view.three || V.RELIEF_DEFAULTS;
    return {
      center: new maplibre.MercatorCoordinate(m.mx, m.my).toLngLat(),
      zoom: V.webMapZoom(view.zoom, k), pitch: three.pitch, bearing: three.bearing,
    };
  }

  // The 3D map in #map3d; `options` adds the style, zooms and camera.
  function terrainMap(maplibre, options) {
    const map3d = new maplibre.Map(Object.assign({
      container: document.getElementById('map3d'),
      maxPitch: V.MAX_PITCH,
      attributionControl: false,
      renderWorldCopies: false,
      canvasContextAttributes: {preserveDrawingBuffer: true},
    }, options));
    map3d.addControl(new maplibre.NavigationControl({visualizePitch: true}), 'top-left');
    return map3d;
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
    planeCrs, PositionControl, ScaleControl, drawLegend, notice, showStatus, planeMap, absoluteUrl, cameraOf,
    terrainMap, copyText, onKeys, togglePanel,
  };
})();
