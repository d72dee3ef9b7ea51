// The terrain export read by CesiumJS (npm "cesium", its terrain provider
// and sampleTerrainMostDetailed, in Node): the heights of a DEM ingested
// with tilefeed --height come back within 1 m at points inside it, and the
// export is the same bytes at one thread and at four.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import * as Cesium from 'cesium';
import { ingestHeights } from '../../../tileview/test/support/site.mjs';
import { run, tilepublish, toolsPresent } from '../../../tileview/test/support/tools.mjs';
import { startRangeServer } from './rangeServer.mjs';

// A DEM of 512 x 256 samples over lon -90..0, lat 45..0, a plane tilted
// both ways: sample (px, py) is 100 + 3 px + 5 py metres, so between
// samples the height is the same plane, whatever interpolates it.
const DEM = { width: 512, height: 256, bounds: [-90, 45, 0, 0], heightAt: (x, y) => 100 + 3 * x + 5 * y };
const heightAt = (lon, lat) => {
  const px = (lon + 90) / (90 / 512) - 0.5;
  const py = (45 - lat) / (45 / 256) - 0.5;
  return DEM.heightAt(px, py);
};

function files(dir, prefix = '') {
  return readdirSync(dir).sort().flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path, `${prefix}${name}/`) : [`${prefix}${name}`];
  });
}

describe('CesiumJS on the terrain export', { timeout: 60000, skip: !toolsPresent() && 'build/ has no tilefeed and tilepublish' }, () => {
  let work, server;
  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'maptree-terrain-'));
    ingestHeights(work, DEM);
    run(tilepublish, ['--threads', '1', '--format', 'terrain', 'one', 'heightfield'], work);
    run(tilepublish, ['--threads', '4', '--format', 'terrain', 'terrain', 'heightfield'], work);
    server = await startRangeServer(work);
  });
  after(async () => {
    await server?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('gives the same files at one thread and at four', () => {
    const names = files(join(work, 'terrain'));
    assert.deepEqual(files(join(work, 'one')), names);
    for (const name of names) {
      assert.ok(readFileSync(join(work, 'one', name)).equals(readFileSync(join(work, 'terrain', name))), name);
    }
    // 65 x 65 samples and the two bytes behind them.
    assert.equal(statSync(join(work, 'terrain', names.find((n) => n.endsWith('.terrain')))).size, 65 * 65 * 2 + 2);
  });

  it('reads the DEM\'s heights back within 1 m', async () => {
    const provider = await Cesium.CesiumTerrainProvider.fromUrl(new URL('terrain/', server.url).href);
    // A grid of points inside the DEM, clear of its edges.
    const points = [];
    for (let lon = -87.3; lon < -2; lon += 7.7) {
      for (let lat = 2.9; lat < 43; lat += 4.3) points.push([lon, lat]);
    }
    const sampled = await Cesium.sampleTerrainMostDetailed(provider,
      points.map(([lon, lat]) => Cesium.Cartographic.fromDegrees(lon, lat)));
    sampled.forEach((p, i) => {
      const want = heightAt(...points[i]);
      assert.ok(Math.abs(p.height - want) < 1, `at ${points[i]}: ${p.height} m, the DEM has ${want} m`);
    });
  });
});
