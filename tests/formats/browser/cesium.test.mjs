// CesiumJS (npm "cesium", its built package) in Debian's chromium, over
// the terrain export of a DEM and the XYZ export of the fixture as imagery
// in Cesium's geographic tiling scheme: looking straight down, the marker
// must be drawn within one pixel of where Cesium projects its longitude and
// latitude on the terrain.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openPage } from '../../../tileview/test/support/browser.mjs';
import { ingestHeights } from '../../../tileview/test/support/site.mjs';
import { run, tilefeed, tilepublish, toolsPresent } from '../../../tileview/test/support/tools.mjs';
import { assertMarkerAt, closeSite, fixturePng, FIXTURE_RECT, MARK_LAT, MARK_LON, PIXEL } from './fixture.mjs';
import { startRangeServer } from './rangeServer.mjs';

const here = dirname(fileURLToPath(import.meta.url));

// The camera straight above the marker, at the height where a screen pixel
// is about one of the fixture's pixels (90 / 1024 degrees, some 9.8 km on
// the equator), with a 60 degree field of view over 600 pixels.
const PAGE = `<!doctype html><html><head><meta charset="utf-8"><link rel="icon" href="data:,">
<style>html, body, #map { margin: 0; width: 100%; height: 100%; overflow: hidden; background: #000; }</style>
<script>window.CESIUM_BASE_URL = 'cesium/';</script><script src="cesium/Cesium.js"></script>
</head><body><div id="map"></div><script>
(async () => {
  const params = new URLSearchParams(location.search);
  const lon = +params.get('lon'), lat = +params.get('lat');
  const terrainProvider = await Cesium.CesiumTerrainProvider.fromUrl('terrain/');
  const tj = await (await fetch('xyz/tilejson.json')).json();
  const imagery = new Cesium.UrlTemplateImageryProvider({ url: 'xyz/{z}/{x}/{y}.jpg',
    tilingScheme: new Cesium.GeographicTilingScheme(), maximumLevel: tj.maxzoom, minimumLevel: 0 });
  const widget = new Cesium.CesiumWidget('map', { terrainProvider, baseLayer: new Cesium.ImageryLayer(imagery),
    skyBox: false, skyAtmosphere: false, requestRenderMode: false, useBrowserRecommendedResolution: false });
  const scene = widget.scene;
  scene.globe.showGroundAtmosphere = false;
  scene.globe.enableLighting = false;
  scene.fog.enabled = false;
  scene.globe.maximumScreenSpaceError = 1;
  scene.globe.baseColor = Cesium.Color.BLACK;
  const metresPerPixel = ${PIXEL} * 111319.49;
  const height = metresPerPixel * 300 / Math.tan(Math.PI / 6);
  widget.camera.setView({ destination: Cesium.Cartesian3.fromDegrees(lon, lat, height) });
  window.cesiumWidget = widget;
  let quiet = 0;
  scene.postRender.addEventListener(() => {
    quiet = scene.globe.tilesLoaded ? quiet + 1 : 0;
    if (quiet > 10) window.rendered = true;
  });
})().catch((e) => console.error(e.stack || String(e)));
</script></body></html>`;

describe('CesiumJS on the terrain and XYZ exports', { timeout: 180000, skip: !toolsPresent() && 'build/ has no tilefeed and tilepublish' }, () => {
  let work, server, browser;
  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'maptree-cesium-'));
    mkdirSync(join(work, 'site'));
    writeFileSync(join(work, 'fixture.png'), fixturePng());
    run(tilefeed, ['-q', '--store', 'data', 'fixture.png', ...FIXTURE_RECT], work);
    ingestHeights(work, { width: 512, height: 256, bounds: [-90, 45, 0, 0], heightAt: (x, y) => 100 + 3 * x + 5 * y });
    run(tilepublish, ['--format', 'xyz', 'site/xyz', 'data'], work);
    run(tilepublish, ['--format', 'terrain', 'site/terrain', 'heightfield'], work);
    symlinkSync(resolve(here, 'node_modules/cesium/Build/Cesium'), join(work, 'site/cesium'));
    writeFileSync(join(work, 'site/index.html'), PAGE);
    server = await startRangeServer(join(work, 'site'));
    browser = await launchBrowser();
  });
  after(() => closeSite({ browser, server, work }));

  it('draws the marker within one pixel of its place on the terrain', async () => {
    const page = await openPage(browser, new URL(`index.html?lon=${MARK_LON}&lat=${MARK_LAT}`, server.url).href);
    await page.waitForFunction(() => window.rendered === true, null, { timeout: 120000 });
    const expected = await page.evaluate(async ([lon, lat]) => {
      const scene = window.cesiumWidget.scene;
      const [onTerrain] = await Cesium.sampleTerrainMostDetailed(scene.terrainProvider,
        [Cesium.Cartographic.fromDegrees(lon, lat)]);
      const p = Cesium.SceneTransforms.worldToWindowCoordinates(scene,
        Cesium.Cartesian3.fromDegrees(lon, lat, onTerrain.height));
      return [p.x, p.y];
    }, [MARK_LON, MARK_LAT]);
    await assertMarkerAt(page, expected, 'Cesium');
    // Cesium asks for imagery where the export has none (the store's empty
    // areas get no tile); every terrain tile it asked for was there, as
    // layer.json promised.
    const failed = server.requests.filter((r) => r.status !== 200 && r.status !== 206);
    assert.deepEqual(failed.filter((r) => !r.path.startsWith('/xyz/')), []);
    assert.ok(server.requests.some((r) => r.path.startsWith('/terrain/4/') && r.status === 200));
    assert.deepEqual(page.errorsSeen.filter((e) => !e.includes('status of 404')), []);
  });
});
