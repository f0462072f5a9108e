// The static site's page: the explorer's map over a pyramid archive read in
// the browser through HTTP range requests, with no server of ours. The
// archive's metadata says what it holds: the window, the zooms, the palette,
// the spiral and the grid offset K, by which explorer tile (z, x, y) is
// archive tile (z + K, x + 2^(z+K-1), y + 2^(z+K-1)). With an elevation
// archive beside it, MapLibre shows the terrain in 3D.
(function () {
  'use strict';
  const V = window.TerragramView;
  const C = window.TerragramControls;
  // How far past the deepest zoom the map enlarges the deepest tiles.
  const OVERZOOM = 3;

  const state = {
    config: null, header: null, meta: null, K: 1, zoomMin: 0, zoomMax: 0,
    palette: 1, spiral: 'log', square: null,
    dem: null, three: null, exaggeration: V.RELIEF_DEFAULTS.exaggeration,
  };
  let archive = null;
  let demArchive = null;
  let map = null;
  let layer = null;
  let map3d = null;
  let maplibre = null;
  let shownHash = '';
  let followingAddress = false;

  function $(id) {
    return document.getElementById(id);
  }

  // The archive tile of an explorer tile.
  function archiveTile(z, x, y) {
    return V.webTileOf(z, x, y, state.K);
  }

  // Tiles drawn from the archive into canvases: a tile the archive lacks
  // (outside the window) stays an empty canvas, never a broken image.
  const ArchiveTiles = L.GridLayer.extend({
    createTile: function (coords, done) {
      const canvas = document.createElement('canvas');
      canvas.width = V.TILE_PIXELS;
      canvas.height = V.TILE_PIXELS;
      canvas.dataset.tile = `${coords.z}/${coords.x}/${coords.y}`;
      const t = archiveTile(coords.z, coords.x, coords.y);
      archive.getZxy(t.z, t.x, t.y).then(async (tile) => {
        if (!tile) {
          canvas.dataset.state = 'empty';
          done(null, canvas);
          return;
        }
        const bitmap = await createImageBitmap(new Blob([tile.data], {type: 'image/png'}),
            {colorSpaceConversion: 'none', premultiplyAlpha: 'none'});
        canvas.getContext('2d').drawImage(bitmap, 0, 0);
        bitmap.close();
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

  // ---- the view and the permalink ----

  function currentView() {
    const base = {palette: state.palette, spiral: state.spiral};
    if (map3d) {
      const m = maplibre.MercatorCoordinate.fromLngLat(map3d.getCenter());
      const p = V.mercatorToPlane(m.x, m.y, state.K);
      return Object.assign(base, {
        zoom: Math.round(V.planeZoom(map3d.getZoom(), state.K) * 100) / 100, x: p.x, y: p.y,
        three: {pitch: map3d.getPitch(), bearing: V.normaliseBearing(map3d.getBearing()),
          exaggeration: state.exaggeration},
      });
    }
    const centre = map.getCenter();
    return Object.assign(base, {zoom: map.getZoom(), x: centre.lat, y: centre.lng});
  }

  function recordView() {
    if (followingAddress) return;
    const hash = V.formatHash(currentView());
    if (hash === shownHash) return;
    shownHash = hash;
    history.replaceState(null, '', hash);
  }

  function maxZoom() {
    return state.zoomMax + OVERZOOM;
  }

  // Shows the address's view; false when it holds none.
  async function applyHash() {
    const {view, notices} = V.readHash(location.hash, state.zoomMin, maxZoom());
    const extra = [];
    if (view && (view.palette !== state.palette || view.spiral !== state.spiral)) {
      extra.push(`This map holds palette ${state.palette}, ${state.spiral} spiral only.`);
    }
    C.notice('address', notices.concat(extra).join(' ') || null);
    if (!view) return false;
    followingAddress = true;
    try {
      if (!view.three || !state.dem) leave3d();
      map.setView([view.x, view.y], Math.min(maxZoom(), Math.max(state.zoomMin, Math.round(view.zoom))),
          {animate: false});
      if (view.three && state.dem) {
        state.exaggeration = view.three.exaggeration;
        $('exaggeration').value = String(state.exaggeration);
        showExaggeration();
        await enter3d(view);
      }
    } finally {
      followingAddress = false;
    }
    shownHash = V.formatHash(currentView());
    if (location.hash !== shownHash) history.replaceState(null, '', shownHash);
    return true;
  }

  async function onHistoryMove() {
    if (location.hash === shownHash) return;
    if (!(await applyHash())) {
      shownHash = V.formatHash(currentView());
      history.replaceState(null, '', shownHash);
    }
  }

  function updateZoomLevel() {
    const view = currentView();
    $('zoom-level').textContent = `zoom ${map3d ? view.zoom.toFixed(1) : view.zoom}`;
    C.notice('overzoom', !map3d && view.zoom > state.zoomMax ?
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

  function showExaggeration() {
    $('exaggeration-value').textContent = `${state.exaggeration}×`;
  }

  function style3d() {
    return {
      version: 8,
      sources: {
        palette: {type: 'raster', url: `pmtiles://${C.absoluteUrl(state.config.tiles.url)}`, tileSize: V.TILE_PIXELS},
        terrain: {type: 'raster-dem', url: `pmtiles://${C.absoluteUrl(state.config.dem.url)}`, tileSize: V.TILE_PIXELS,
          encoding: 'terrarium'},
      },
      layers: [
        {id: 'background', type: 'background', paint: {'background-color': '#20242a'}},
        {id: 'palette', type: 'raster', source: 'palette', paint: {'raster-resampling': 'nearest',
          'raster-fade-duration': 0}},
      ],
      terrain: {source: 'terrain', exaggeration: state.exaggeration * V.metresPerUnit(state.K)},
    };
  }

  function cameraOf(view) {
    return C.cameraOf(maplibre, view, state.K);
  }

  async function loadMaplibre() {
    if (maplibre) return;
    const css = document.createElement('link');
    css.rel = 'stylesheet';
    css.href = 'maplibre/maplibre-gl.css';
    document.head.append(css);
    maplibre = await import('./maplibre/maplibre-gl.mjs');
    const protocol = new pmtiles.Protocol();
    // The page's own readers: one set of range requests and caches.
    protocol.add(archive);
    protocol.add(demArchive);
    maplibre.addProtocol('pmtiles', protocol.tile);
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
        minZoom: V.webMapZoom(state.zoomMin, state.K),
        maxZoom: V.webMapZoom(maxZoom(), state.K),
        ...cameraOf(view),
      });
      map3d.on('moveend', () => {
        updateZoomLevel();
        recordView();
      });
      map3d.on('error', (e) => {
        const message = e.error ? e.error.message : String(e);
        console.error('3D view:', message);
        C.notice('3d', `The 3D view failed: ${message}`);
      });
      window.terragramSite.map3d = map3d;
      await new Promise((resolve) => map3d.once('load', resolve));
    } else {
      map3d.resize();
      map3d.jumpTo(cameraOf(view));
    }
    updateZoomLevel();
  }

  function leave3d() {
    if (!map3d) return;
    const view = currentView();
    map3d.remove();
    map3d = null;
    window.terragramSite.map3d = null;
    $('map3d').hidden = true;
    $('map').hidden = false;
    $('toggle-3d').setAttribute('aria-pressed', 'false');
    map.invalidateSize();
    map.setView([view.x, view.y], Math.min(maxZoom(), Math.max(state.zoomMin, Math.round(view.zoom))),
        {animate: false});
    updateZoomLevel();
  }

  async function toggle3d() {
    if (!state.dem) return;
    if (map3d) leave3d();
    else await enter3d(currentView());
    recordView();
  }

  function buildRelief() {
    if (!state.dem) return;
    $('relief').hidden = false;
    $('toggle-3d').hidden = false;
    $('toggle-3d').addEventListener('click', toggle3d);
    $('exaggeration').addEventListener('input', () => {
      state.exaggeration = Number($('exaggeration').value);
      showExaggeration();
      if (map3d) {
        map3d.setTerrain({source: 'terrain', exaggeration: state.exaggeration * V.metresPerUnit(state.K)});
        recordView();
      }
    });
  }

  // ---- toolbar and keys ----

  function goHome() {
    if (map3d) leave3d();
    const s = state.square;
    map.fitBounds([[s.top, s.left], [s.bottom, s.right]], {animate: false});
  }

  function togglePanel() {
    C.togglePanel(() => {
      map.invalidateSize();
      if (map3d) map3d.resize();
    });
  }

  function buildToolbar() {
    $('home').addEventListener('click', goHome);
    $('share').addEventListener('click', () => C.copyText($('share'), null, location.href));
    $('toggle-panel').addEventListener('click', togglePanel);
    C.onKeys({h: goHome, p: togglePanel, t: toggle3d});
  }

  // ---- start ----

  async function startMap() {
    // The window's square, with a margin of half its side to pan in.
    const s = V.windowSquare(state.meta.window);
    state.square = s;
    const margin = (s.bottom - s.top) / 2;
    map = C.planeMap(state.meta.version, {
      minZoom: state.zoomMin,
      maxZoom: maxZoom(),
      maxBounds: [[s.top - margin, s.left - margin], [s.bottom + margin, s.right + margin]],
      maxBoundsViscosity: 1,
    });
    layer = new ArchiveTiles({
      tileSize: V.TILE_PIXELS,
      minZoom: state.zoomMin,
      maxZoom: maxZoom(),
      minNativeZoom: state.zoomMin,
      maxNativeZoom: state.zoomMax,
      bounds: [[s.top, s.left], [s.bottom, s.right]],
      noWrap: true,
    });
    window.terragramSite = {map, layer, state, map3d: null, archive, demArchive, archiveTile, view: currentView};
    if (!(await applyHash())) {
      goHome();
      shownHash = V.formatHash(currentView());
      history.replaceState(null, '', shownHash);
    }
    layer.addTo(map);
    new C.ScaleControl().addTo(map);
    new C.PositionControl().addTo(map);
    // The window's outline.
    L.rectangle([[s.top, s.left], [s.bottom, s.right]], {color: '#ffffff', weight: 1, fill: false,
      interactive: false, dashArray: '4 4'}).addTo(map);
    map.on('moveend', () => {
      if (map3d) return;
      updateZoomLevel();
      recordView();
    });
    window.addEventListener('hashchange', onHistoryMove);
    updateZoomLevel();
    map.getContainer().focus();
  }

  async function start() {
    try {
      const response = await fetch('site.json', {cache: 'no-store'});
      if (!response.ok) throw new Error(`site.json: HTTP ${response.status}`);
      state.config = await response.json();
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
    C.drawLegend(state.palette);
    describeArchive();
    buildRelief();
    buildToolbar();
    await startMap();
    window.terragramSite.ready = true;
  }

  start();
})();
