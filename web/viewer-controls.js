// The parts of the map page that the explorer and a static site share and
// that need the page and Leaflet: the plane's coordinate system, the cursor
// position and scale bar controls, the legend and the notices over the map.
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

  window.TerragramControls = {planeCrs, PositionControl, ScaleControl, drawLegend, notice};
})();
