// The page on a map with relief made by the programs: an elevation model
// (a GeoTIFF written by GDAL, ingested with tilefeed --height and published
// by tilepublish) under a texture over the same region, shown raised on
// the globe and the flat map.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { startStaticServer } from '../tools/serve.mjs';
import { launchBrowser, openPage } from './support/browser.mjs';
import { decodePng, encodePng } from './support/png.mjs';
import { makeSite, ingest, ingestHeights, publish, readTreeOnDisk } from './support/site.mjs';
import { heightSamples } from '../src/tilePixels.js';
import { toolsPresent } from './support/tools.mjs';

// The region: longitudes 10° to 14°, latitudes 46° to 44°.
const [WEST, NORTH, EAST, SOUTH] = [10, 46, 14, 44];
const RECT = [(WEST + 180) / 360, (90 - NORTH) / 180, (EAST - WEST) / 360, (NORTH - SOUTH) / 180];
const EARTH_KM = 6371;
const KM_PER_DEGREE = EARTH_KM * Math.PI / 180;
// A mesa in the middle: 3000 m high and flat within 25 km of its centre,
// falling to the plain at 60 km; the plain at 0 m.
const PEAK = { lon: 12, lat: 45 };
const TOP_METRES = 3000;
const [TOP_KM, FOOT_KM] = [25, 60];
function groundKm(lon, lat) {
  const east = (lon - PEAK.lon) * KM_PER_DEGREE * Math.cos(PEAK.lat * Math.PI / 180);
  return Math.hypot(east, (lat - PEAK.lat) * KM_PER_DEGREE);
}
function metresAt(lon, lat) {
  const r = groundKm(lon, lat);
  return TOP_METRES * Math.min(Math.max((FOOT_KM - r) / (FOOT_KM - TOP_KM), 0), 1);
}
// Marks on the texture: magenta on the mesa's top, cyan on the plain
// south-west of it (nearer the tilted camera, so nothing raised hides it).
const FOOT = { lon: 10.8, lat: 44.4 };
const MAGENTA = (r, g, b) => r > 200 && g < 80 && b > 200;
const CYAN = (r, g, b) => r < 80 && g > 200 && b > 200;

// Texture: 1024 × 512 pixels; elevation: 128 × 64 samples.
const TEXTURE = [1024, 512];
const DEM = [128, 64];
const lonAt = (fx) => WEST + (EAST - WEST) * fx;
const latAt = (fy) => NORTH - (NORTH - SOUTH) * fy;

function textureImage() {
  const [w, h] = TEXTURE;
  const pixels = new Uint8Array(w * h * 3);
  const half = 12; // marks of 24 × 24 pixels: some 7 by 10 km
  const marks = [[PEAK, [255, 0, 255]], [FOOT, [0, 255, 255]]].map(([p, rgb]) => ({
    x: (p.lon - WEST) / (EAST - WEST) * w, y: (NORTH - p.lat) / (NORTH - SOUTH) * h, rgb,
  }));
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      // Soft bands of earthy colour, nothing near either mark.
      let rgb = [110 + 50 * Math.sin(x / 37), 120 + 50 * Math.sin(y / 53), 70 + 30 * Math.sin((x + y) / 71)];
      for (const m of marks) if (Math.abs(x + 0.5 - m.x) < half && Math.abs(y + 0.5 - m.y) < half) rgb = m.rgb;
      pixels.set(rgb, (y * w + x) * 3);
    }
  }
  return encodePng(w, h, 3, pixels);
}

function greyImage() {
  const [w, h] = TEXTURE;
  return encodePng(w, h, 3, new Uint8Array(w * h * 3).fill(128));
}

// How much the green channel at column x (row y) stands out from the
// columns two either side, for image or its transpose.
function kink(image, x, y, across) {
  const at = (u) => {
    const [px, py] = across ? [u, y] : [y, u];
    return image.pixels[(py * image.width + px) * image.channels + 1];
  };
  return Math.abs(at(x) - (at(x - 2) + at(x + 2)) / 2);
}

// How many pixels along screen column (or row) c stand out by KINK levels
// or more (the largest kink within a pixel of the line): a seam is a line
// of them.
const KINK = 3;
function lineScore(image, c, across) {
  const length = across ? image.height : image.width;
  let count = 0;
  for (let y = 2; y < length - 2; y++) {
    let worst = 0;
    for (let d = -1; d <= 1; d++) worst = Math.max(worst, kink(image, Math.round(c) + d, y, across));
    if (worst >= KINK) count++;
  }
  return count;
}

// Centroid of the screen pixels that pass test, with their count.
function centroid(image, test) {
  let sx = 0;
  let sy = 0;
  let n = 0;
  for (let y = 0; y < image.height; y++) {
    for (let x = 0; x < image.width; x++) {
      const i = (y * image.width + x) * image.channels;
      if (test(image.pixels[i], image.pixels[i + 1], image.pixels[i + 2])) {
        sx += x + 0.5;
        sy += y + 0.5;
        n++;
      }
    }
  }
  return { x: sx / n, y: sy / n, n };
}

const complete = (page, timeoutMs = 30000) =>
  page.evaluate((ms) => window.tileview.whenComplete(ms), timeoutMs);
const project = (page, p) => page.evaluate(([lon, lat]) => window.tileview.project(lon, lat), [p.lon, p.lat]);
const distance = (a, b) => Math.hypot(a.x - b.x, a.y - b.y);
// The page without its control panel, readouts and map buttons, which lie
// over the canvas (a border under the zoom buttons would stand out by their
// edges).
async function screenshot(page) {
  return decodePng(await page.screenshot({ type: 'png', style: '#panel, #readouts, #map-buttons { visibility: hidden; }' }));
}
// What shows where no ground is drawn (the canvas's clear colour, 0x0b1020)
// or where the map holds no pixels (black).
const NO_GROUND = (r, g, b) => (r === 11 && g === 16 && b === 32) || (r === 0 && g === 0 && b === 0);

describe('tileview on a map with an elevation model', { timeout: 300000, skip: !toolsPresent() && 'tilefeed and tilepublish are not built' }, () => {
  let site;
  let store;
  let server;
  let browser;
  let published;
  let greyStore;

  before(async () => {
    site = makeSite();
    const dem = {
      width: DEM[0],
      height: DEM[1],
      heightAt: (x, y) => metresAt(lonAt((x + 0.5) / DEM[0]), latAt((y + 0.5) / DEM[1])),
      bounds: [WEST, NORTH, EAST, SOUTH],
    };
    store = ingest([{ image: textureImage(), rect: RECT }]);
    ingestHeights(store, dem);
    published = publish(store, site, 'relief');
    // The same ground under a plain grey texture: the shading alone shows.
    greyStore = ingest([{ image: greyImage(), rect: RECT }]);
    ingestHeights(greyStore, dem);
    publish(greyStore, site, 'grey');
    server = await startStaticServer({ root: site });
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.close();
    for (const dir of [site, store, greyStore]) if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('publishes the elevation model as a height field of RAW tiles in metres', () => {
    const { docs } = readTreeOnDisk(published, 'heightfield');
    const deepest = Math.max(...[...docs.values()].map((d) => d.level));
    assert.ok(deepest >= 8, `height field levels 0 to ${deepest}`);
    // 32 × 32 samples a tile, but at the deepest level no more than the
    // model has there (22.5 by 11.25 a tile at level 9).
    for (const doc of docs.values()) {
      const what = `${doc.file}, level ${doc.level}: ${doc.type} ${doc.sizex} × ${doc.sizey}`;
      assert.equal(doc.type, 'RAW', what);
      if (doc.level < deepest) assert.ok(doc.sizex === 32 && doc.sizey === 32, what);
      else assert.ok(doc.sizex > 0 && doc.sizex <= 32 && doc.sizey > 0 && doc.sizey <= 32, what);
    }
    // The deepest tile over the mesa's centre holds its top, in metres.
    const x = (PEAK.lon + 180) / 360;
    const y = (90 - PEAK.lat) / 180;
    const over = [...docs.values()].filter((d) => d.level === deepest &&
      x >= d.rect.x && x < d.rect.x + d.rect.w && y >= d.rect.y && y < d.rect.y + d.rect.h);
    assert.equal(over.length, 1);
    const samples = heightSamples(over[0].attachment, over[0].sizex, over[0].sizey);
    assert.equal(Math.max(...samples), TOP_METRES);
  });

  it('enables the Height control and raises the mesa by the exaggeration, the plain staying put', async (t) => {
    const page = await openPage(browser, `${server.url}tileview/?map=/relief/&exaggeration=0`, { width: 800, height: 600 });
    try {
      await complete(page);
      assert.ok(await page.locator('#exaggeration').isEnabled(), 'the Height control is enabled');
      assert.ok(await page.locator('#height-note').isHidden(), 'no note about the height field');

      const exaggeration = 20;
      const range = 400 / EARTH_KM;
      const tilt = 45;
      for (const mode of ['globe', 'flat']) {
        await t.test(mode, async () => {
          await page.evaluate((m) => window.tileview.setMode(m), mode);
          await page.locator('#exaggeration').fill('0');
          // 400 km from the mesa's centre, looking north 45° away from down.
          await page.evaluate(([lon, lat, r, tl]) => window.tileview.lookAt(lon, lat, r, tl), [PEAK.lon, PEAK.lat, range, tilt]);
          await complete(page);
          const flat = await screenshot(page);
          const flatPeak = centroid(flat, MAGENTA);
          const flatFoot = centroid(flat, CYAN);
          assert.ok(flatPeak.n > 40 && flatFoot.n > 40, `${flatPeak.n} magenta and ${flatFoot.n} cyan pixels`);
          // Unraised, the marks lie where the ground is.
          for (const [mark, seen] of [[PEAK, flatPeak], [FOOT, flatFoot]]) {
            const ground = await project(page, mark);
            assert.ok(ground && distance(ground, seen) < 2, `at height 0 ${JSON.stringify(mark)} drawn at ${JSON.stringify(seen)}, ` +
              `ground at ${JSON.stringify(ground)}`);
          }

          await page.locator('#exaggeration').fill(String(exaggeration));
          assert.equal(await page.locator('#exaggeration-value').textContent(), `×${exaggeration}`);
          const stats = await complete(page);
          const raised = await screenshot(page);
          const raisedPeak = centroid(raised, MAGENTA);
          const raisedFoot = centroid(raised, CYAN);
          // The top, lifted by L towards the camera's up side, seen from D
          // away at tilt T: L sin T / (D − L cos T) radians above where it was.
          const lift = TOP_METRES * exaggeration / 1000 / EARTH_KM;
          const pixelsPerRadian = 600 / 2 / Math.tan(22.5 * Math.PI / 180);
          const T = tilt * Math.PI / 180;
          const expected = pixelsPerRadian * lift * Math.sin(T) / (range - lift * Math.cos(T));
          assert.ok(raisedPeak.n > 40, `${raisedPeak.n} magenta pixels raised: the top is out of view`);
          const up = flatPeak.y - raisedPeak.y;
          t.diagnostic(`${mode}: the top moved ${up.toFixed(1)} px up (${expected.toFixed(1)} expected), ` +
            `the plain ${distance(raisedFoot, flatFoot).toFixed(2)} px; height levels ${stats.heightLevels}`);
          assert.ok(Math.abs(up / expected - 1) < 0.05 && Math.abs(raisedPeak.x - flatPeak.x) < 2,
            `the top from ${JSON.stringify(flatPeak)} to ${JSON.stringify(raisedPeak)}; ${expected} px up expected`);
          assert.ok(raisedFoot.n > 40 && distance(raisedFoot, flatFoot) < 1.5,
            `the plain from ${JSON.stringify(flatFoot)} to ${JSON.stringify(raisedFoot)}`);
          assert.ok(stats.heightLevels.length - 1 >= 7, `height levels ${stats.heightLevels}`);
          assert.deepEqual(stats.problems, []);
        });
      }
      assert.deepEqual(page.errorsSeen, []);
    } finally {
      await page.context().close();
    }
  });

  it('shades the slopes alike on both sides of tile borders, and keeps the exaggeration in the address', async (t) => {
    const page = await openPage(browser, `${server.url}tileview/?map=/grey/&mode=flat`, { width: 800, height: 600 });
    try {
      await complete(page);
      // Over the slopes south-west of the top, looking straight down. At ×40
      // the top rises to the camera's height; the ground must fill the view
      // (the near plane once cut the raised flank away, and the edge of the
      // background there crossed two borders).
      const slope = { lon: PEAK.lon - 0.45, lat: PEAK.lat - 0.25 };
      for (const exaggeration of [10, 20, 40]) {
        await t.test(`×${exaggeration}`, async () => {
          await page.locator('#exaggeration').fill(String(exaggeration));
          await page.evaluate(([lon, lat, r]) => window.tileview.lookAt(lon, lat, r, 0), [slope.lon, slope.lat, 120 / EARTH_KM]);
          const stats = await complete(page);
          const image = await screenshot(page);
          assert.equal(centroid(image, NO_GROUND).n, 0, 'the ground of the map fills the view');
          // Every border of the deepest level drawn (those of the coarser
          // levels and of the height tiles among them), and the middles
          // between them.
          const level = stats.drawnLevels.length - 1;
          const size = 2 ** -level;
          const left = await page.evaluate(() => window.tileview.pick(0, 300));
          const right = await page.evaluate(() => window.tileview.pick(800, 300));
          const top = await page.evaluate(() => window.tileview.pick(400, 0));
          const bottom = await page.evaluate(() => window.tileview.pick(400, 600));
          const borders = [];
          const middles = [];
          for (let k = Math.ceil((left.lon + 180) / 360 / size); k * size <= (right.lon + 180) / 360; k++) {
            borders.push([(await project(page, { lon: -180 + 360 * k * size, lat: slope.lat })).x, true]);
            const mid = await project(page, { lon: -180 + 360 * (k + 0.5) * size, lat: slope.lat });
            if (mid) middles.push([mid.x, true]);
          }
          for (let k = Math.ceil((90 - top.lat) / 180 / size); k * size <= (90 - bottom.lat) / 180; k++) {
            borders.push([(await project(page, { lon: slope.lon, lat: 90 - 180 * k * size })).y, false]);
            const mid = await project(page, { lon: slope.lon, lat: 90 - 180 * (k + 0.5) * size });
            if (mid) middles.push([mid.y, false]);
          }
          const inView = ([c, across]) => c > 4 && c < (across ? 800 : 600) - 4;
          const score = (list) => list.filter(inView).map(([c, across]) => lineScore(image, c, across));
          const atBorders = score(borders);
          const inside = score(middles);
          // A rim of the mesa crossing a border at a shallow angle stands out
          // along the lines a few pixels either side as well; a seam only on
          // the border.
          const beside = borders.filter(inView).map(([c, across]) =>
            Math.max(lineScore(image, c - 6, across), lineScore(image, c + 6, across)));
          t.diagnostic(`level ${level}: pixels standing out along borders ${atBorders}, 6 pixels beside them ${beside}, ` +
            `inside tiles ${inside}`);
          assert.ok(atBorders.length >= 3 && inside.length >= 3, `${atBorders.length} borders in view`);
          assert.ok(Math.max(...atBorders) <= Math.max(...inside) + 5,
            `a border stands out: ${Math.max(...atBorders)} pixels along it against ${Math.max(...inside)} inside a tile`);
          atBorders.forEach((n, i) => assert.ok(n <= beside[i] + 5,
            `border ${i} stands out: ${n} pixels along it against ${beside[i]} 6 pixels beside it`));
        });
      }
      // The exaggeration goes into the address and comes back from it.
      await page.locator('#exaggeration').fill('40');
      await page.waitForFunction(() => /&exaggeration=40$/.test(location.hash), null, { timeout: 5000 });
      await page.reload({ timeout: 20000 });
      await complete(page);
      assert.equal(await page.locator('#exaggeration').inputValue(), '40');
      assert.equal(await page.locator('#exaggeration-value').textContent(), '×40');
      assert.deepEqual(page.errorsSeen, []);
    } finally {
      await page.context().close();
    }
  });
});
