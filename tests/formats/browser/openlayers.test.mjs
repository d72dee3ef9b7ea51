// The XYZ export in OpenLayers (npm "ol", its full build) with an EPSG:4326
// tile grid of the WorldCRS84Quad levels, in Debian's chromium: the
// fixture's marker must be drawn within one pixel of where OpenLayers
// places its longitude and latitude, at the deepest level's resolution.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startStaticServer } from '../../../tileview/tools/serve.mjs';
import { launchBrowser, openPage } from '../../../tileview/test/support/browser.mjs';
import { run, tilefeed, tilepublish, toolsPresent } from '../../../tileview/test/support/tools.mjs';
import { assertMarkerAt, closeSite, fixturePng, FIXTURE_RECT, MARK_LAT, MARK_LON } from './fixture.mjs';

const here = dirname(fileURLToPath(import.meta.url));

// The page: the full build's global "ol", the WorldCRS84Quad grid (level k:
// pixels of 180 / 2^k / 256 degrees, origin at the north-west corner).
const PAGE = `<!doctype html><html><head><meta charset="utf-8">
<style>html, body, #map { margin: 0; width: 100%; height: 100%; background: #000; }</style>
<script src="ol.js"></script></head><body><div id="map"></div><script>
const meta = fetch('xyz/tilejson.json').then((r) => r.json()).then((tj) => {
  const resolutions = [];
  for (let k = 0; k <= tj.maxzoom; k++) resolutions.push(180 / 2 ** k / 256);
  const grid = new ol.tilegrid.TileGrid({ extent: [-180, -90, 180, 90], origin: [-180, 90], resolutions, tileSize: 256 });
  const source = new ol.source.XYZ({ url: 'xyz/' + tj.tiles[0], projection: 'EPSG:4326', tileGrid: grid,
    interpolate: false, transition: 0 });
  const params = new URLSearchParams(location.search);
  const view = new ol.View({ projection: 'EPSG:4326', center: [+params.get('lon'), +params.get('lat')],
    resolution: resolutions[tj.maxzoom] });
  const map = new ol.Map({ target: 'map', layers: [new ol.layer.Tile({ source })], view, controls: [] });
  window.olMap = map;
  map.once('rendercomplete', () => { window.rendered = true; });
});
</script></body></html>`;

describe('OpenLayers on the XYZ export', { timeout: 120000, skip: !toolsPresent() && 'build/ has no tilefeed and tilepublish' }, () => {
  let work, server, browser;
  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'maptree-ol-'));
    writeFileSync(join(work, 'fixture.png'), fixturePng());
    run(tilefeed, ['-q', '--store', 'data', 'fixture.png', ...FIXTURE_RECT], work);
    mkdirSync(join(work, 'site'));
    run(tilepublish, ['--format', 'xyz', 'site/xyz', 'data'], work);
    copyFileSync(resolve(here, 'node_modules/ol/dist/ol.js'), join(work, 'site/ol.js'));
    writeFileSync(join(work, 'site/index.html'), PAGE);
    server = await startStaticServer({ root: join(work, 'site') });
    browser = await launchBrowser();
  });
  after(() => closeSite({ browser, server, work }));

  it('draws the marker within one pixel of its longitude and latitude', async () => {
    // A view centred off the marker, so that it is not on a tile edge.
    const page = await openPage(browser, new URL(`index.html?lon=${MARK_LON + 3}&lat=${MARK_LAT - 2}`, server.url).href);
    await page.waitForFunction(() => window.rendered === true, null, { timeout: 30000 });
    const expected = await page.evaluate(([lon, lat]) => window.olMap.getPixelFromCoordinate([lon, lat]),
      [MARK_LON, MARK_LAT]);
    await assertMarkerAt(page, expected, 'OpenLayers');
    // The export has no tile outside the data (level 3: columns 4..7, rows
    // 2..4), and every tile inside it was there.
    for (const r of server.requests) {
      const m = r.path.match(/^\/xyz\/3\/(\d+)\/(\d+)\.jpg$/);
      if (!m) continue;
      const inside = +m[1] >= 4 && +m[1] <= 7 && +m[2] >= 2 && +m[2] <= 4;
      assert.equal(r.status, inside ? 200 : 404, r.path);
    }
    assert.ok(server.requests.some((r) => r.status === 200 && r.path.startsWith('/xyz/3/')));
  });
});
