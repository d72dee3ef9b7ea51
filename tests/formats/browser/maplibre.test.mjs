// The PMTiles export in MapLibre GL JS (npm "maplibre-gl" with the
// "pmtiles" protocol), in Debian's chromium: the fixture's marker must be
// drawn within one pixel of where MapLibre projects its longitude and
// latitude, at the deepest zoom's resolution (map zoom 3 shows 256-pixel
// tiles of zoom 4 at their own size).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openPage } from '../../../tileview/test/support/browser.mjs';
import { run, tilefeed, tilepublish, toolsPresent } from '../../../tileview/test/support/tools.mjs';
import { assertMarkerAt, closeSite, fixturePng, FIXTURE_RECT, MARK_LAT, MARK_LON } from './fixture.mjs';
import { startRangeServer } from './rangeServer.mjs';

const here = dirname(fileURLToPath(import.meta.url));

const PAGE = `<!doctype html><html><head><meta charset="utf-8">
<link rel="icon" href="data:,"><link rel="stylesheet" href="maplibre/maplibre-gl.css">
<style>html, body, #map { margin: 0; width: 100%; height: 100%; background: #000; }</style>
<script src="pmtiles.js"></script></head><body><div id="map"></div><script type="module">
import * as maplibregl from './maplibre/maplibre-gl.mjs';
const protocol = new pmtiles.Protocol();
maplibregl.addProtocol('pmtiles', protocol.tile);
const params = new URLSearchParams(location.search);
const map = new maplibregl.Map({
  container: 'map', attributionControl: false, fadeDuration: 0, renderWorldCopies: false,
  center: [+params.get('lon'), +params.get('lat')], zoom: 3,
  style: { version: 8,
    sources: { exported: { type: 'raster', url: 'pmtiles://' + new URL('out.pmtiles', location.href).href, tileSize: 256 } },
    layers: [{ id: 'exported', type: 'raster', source: 'exported',
      paint: { 'raster-resampling': 'nearest', 'raster-fade-duration': 0 } }] },
});
window.mlMap = map;
map.once('idle', () => { window.rendered = true; });
</script></body></html>`;

describe('MapLibre on the PMTiles export', { timeout: 120000, skip: !toolsPresent() && 'build/ has no tilefeed and tilepublish' }, () => {
  let work, server, browser;
  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'maptree-maplibre-'));
    mkdirSync(join(work, 'site'));
    writeFileSync(join(work, 'fixture.png'), fixturePng());
    run(tilefeed, ['-q', '--store', 'data', 'fixture.png', ...FIXTURE_RECT], work);
    run(tilepublish, ['--format', 'pmtiles', 'site/out.pmtiles', 'data'], work);
    cpSync(resolve(here, 'node_modules/maplibre-gl/dist'), join(work, 'site/maplibre'), { recursive: true });
    cpSync(resolve(here, 'node_modules/pmtiles/dist/pmtiles.js'), join(work, 'site/pmtiles.js'));
    writeFileSync(join(work, 'site/index.html'), PAGE);
    server = await startRangeServer(join(work, 'site'));
    browser = await launchBrowser();
  });
  after(() => closeSite({ browser, server, work }));

  it('draws the marker within one pixel of its longitude and latitude', async () => {
    const page = await openPage(browser, new URL(`index.html?lon=${MARK_LON + 3}&lat=${MARK_LAT - 2}`, server.url).href);
    await page.waitForFunction(() => window.rendered === true, null, { timeout: 60000 });
    const expected = await page.evaluate(([lon, lat]) => {
      const p = window.mlMap.project([lon, lat]);
      return [p.x, p.y];
    }, [MARK_LON, MARK_LAT]);
    await assertMarkerAt(page, expected, 'MapLibre');
    // The archive was read by ranges, as from any HTTP server.
    assert.ok(server.requests.some((r) => r.path === '/out.pmtiles' && r.status === 206));
    assert.deepEqual(page.errorsSeen, []);
  });
});
