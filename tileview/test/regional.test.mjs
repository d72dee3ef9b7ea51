// The page on a regional map (deep levels over a small area, black
// elsewhere) made by tilefeed and tilepublish: opening on the data, full
// detail on the globe and the flat map, navigation, readouts, permalink.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startStaticServer } from '../tools/serve.mjs';
import { launchBrowser, openPage } from './support/browser.mjs';
import { decodePng, encodePng } from './support/png.mjs';
import { makeSite, ingest, publish } from './support/site.mjs';
import { toolsPresent } from './support/tools.mjs';

// 1024 × 1024 pixels over one level-11 tile: the store's deepest level is
// 13 (256-pixel tiles), 4 × 4 tiles there.
const SIDE = 1024;
const RECT = [1165 / 2048, 655 / 2048, 1 / 2048, 1 / 2048];
const DEEPEST = 13;
const lonAt = (px) => -180 + 360 * (RECT[0] + RECT[2] * px / SIDE);
const latAt = (py) => 90 - 180 * (RECT[1] + RECT[3] * py / SIDE);
const CENTRE = [lonAt(SIDE / 2), latAt(SIDE / 2)];
// A magenta square of 8 × 8 pixels, its centre at pixel (704, 304).
const MARK = { x0: 700, y0: 300, size: 8, rgb: [255, 0, 255] };

function regionalImage() {
  const pixels = new Uint8Array(SIDE * SIDE * 3);
  for (let y = 0; y < SIDE; y++) {
    for (let x = 0; x < SIDE; x++) {
      // Soft bands of colour, nothing near magenta.
      pixels.set([90 + 60 * Math.sin(x / 41), 120 + 70 * Math.sin(y / 57), 60 + 40 * Math.sin((x + y) / 89)],
        (y * SIDE + x) * 3);
    }
  }
  for (let y = MARK.y0; y < MARK.y0 + MARK.size; y++) {
    for (let x = MARK.x0; x < MARK.x0 + MARK.size; x++) pixels.set(MARK.rgb, (y * SIDE + x) * 3);
  }
  return encodePng(SIDE, SIDE, 3, pixels);
}

const complete = (page, timeoutMs = 30000) =>
  page.evaluate((ms) => window.tileview.whenComplete(ms), timeoutMs);
const drawnLevel = (stats) => stats.drawnLevels.length - 1;
const distance = (a, b) => Math.hypot(a.x - b.x, a.y - b.y);
const project = (page, p) => page.evaluate(([lon, lat]) => window.tileview.project(lon, lat), [p.lon, p.lat]);
const pick = (page, x, y) => page.evaluate(([a, b]) => window.tileview.pick(a, b), [x, y]);

describe('tileview on a regional map', { timeout: 300000, skip: !toolsPresent() && 'tilefeed and tilepublish are not built' }, () => {
  let site;
  let store;
  let server;
  let browser;

  before(async () => {
    site = makeSite();
    store = ingest([{ image: regionalImage(), rect: RECT }]);
    publish(store, site, 'regional');
    // A published file, but not a service description.
    copyFileSync(join(site, 'regional', 'texture', '0.mxml'), join(site, 'regional', 'tile.sxml'));
    server = await startStaticServer({ root: site });
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.close();
    for (const dir of [site, store]) if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('opens fitted to the data and reaches its deepest level zoomed in, on the globe and the flat map', async (t) => {
    for (const mode of ['globe', 'flat']) {
      const page = await openPage(browser, `${server.url}tileview/?map=/regional/&mode=${mode}`, { width: 800, height: 600 });
      try {
        const first = await complete(page);
        t.diagnostic(`${mode}: first complete view after ${Math.round(first.firstCompleteMs)} ms, ` +
          `longest gap between frames ${Math.round(first.longestFrameGapMs)} ms, ${first.longTasks} long tasks, ` +
          `${first.fetches} fetches, level ${drawnLevel(first)} shown`);
        assert.equal(first.mode, mode);
        // All four corners in view, the region filling most of it.
        const corners = await Promise.all([[0, 0], [SIDE, 0], [0, SIDE], [SIDE, SIDE]].map(
          ([x, y]) => project(page, { lon: lonAt(x), lat: latAt(y) })));
        assert.ok(corners.every(Boolean), `${mode}: corners ${JSON.stringify(corners)}`);
        const width = Math.max(...corners.map((c) => c.x)) - Math.min(...corners.map((c) => c.x));
        const height = Math.max(...corners.map((c) => c.y)) - Math.min(...corners.map((c) => c.y));
        assert.ok(width > 800 * 0.6 || height > 600 * 0.6, `${mode}: region ${width} × ${height} pixels`);

        // Its pixels are about as small as the screen's: the deepest level
        // shows already, and stays as the wheel takes the camera down from
        // some 20 km to a few (where the globe used to fall back to coarse
        // tiles).
        assert.equal(drawnLevel(first), DEEPEST, `${mode}: levels drawn ${first.drawnLevels}`);
        const at = await project(page, { lon: CENTRE[0] + 0.01, lat: CENTRE[1] - 0.01 });
        await page.mouse.move(at.x, at.y);
        let stats = first;
        for (let i = 0; i < 3; i++) {
          await page.mouse.wheel(0, -300);
          stats = await complete(page);
          assert.equal(drawnLevel(stats), DEEPEST, `${mode}, ${i + 1} wheel steps in: levels drawn ${stats.drawnLevels}`);
        }
        assert.ok(stats.view.range < first.view.range / 3);
        assert.match(await page.locator('#status').textContent(), new RegExp(`level ${DEEPEST} shown`));
        assert.deepEqual(stats.problems, []);
        assert.deepEqual(page.errorsSeen, []);
      } finally {
        await page.context().close();
      }
    }
  });

  it('draws the deepest level under a tilted camera, and stops zooming two levels past it', async () => {
    const page = await openPage(browser, `${server.url}tileview/?map=/regional/`, { width: 800, height: 600 });
    try {
      await complete(page);
      // 3 km from the middle of the region, looking 50° away from down.
      await page.evaluate(([lon, lat]) => window.tileview.lookAt(lon, lat, 3000 / 6371000, 50), CENTRE);
      assert.equal(drawnLevel(await complete(page)), DEEPEST);

      await page.evaluate(([lon, lat]) => window.tileview.lookAt(lon, lat, 20000 / 6371000, 0), CENTRE);
      await complete(page);
      await page.mouse.move(400, 300);
      for (let i = 0; i < 20; i++) await page.mouse.wheel(0, -400);
      const stats = await complete(page);
      // A level-13 pixel at the closest range: four screen pixels wide.
      const pixel = 2 * Math.PI * Math.cos(CENTRE[1] * Math.PI / 180) * 2 ** -DEEPEST / 256;
      const onScreen = pixel / stats.view.range * 300 / Math.tan(Math.PI / 8);
      assert.ok(onScreen > 3.5 && onScreen < 4.5, `a level-13 pixel is ${onScreen} screen pixels at the limit`);
      assert.equal(drawnLevel(stats), DEEPEST);
    } finally {
      await page.context().close();
    }
  });

  it('keeps the point under the pointer there through wheel, double click, drag and pinch', async (t) => {
    const context = await browser.newContext({ viewport: { width: 800, height: 600 }, hasTouch: true });
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(20000);
      await page.goto(`${server.url}tileview/?map=/regional/`, { timeout: 20000 });
      await complete(page);
      const cdp = await context.newCDPSession(page);
      const fingers = (mid, d) => [{ x: mid.x - d, y: mid.y, id: 1 }, { x: mid.x + d, y: mid.y, id: 2 }];
      // [mode, tilt]
      for (const [mode, tilt] of [['globe', 0], ['globe', 40], ['flat', 0]]) {
        await t.test(`${mode}, tilt ${tilt}`, async () => {
          await page.evaluate((m) => window.tileview.setMode(m), mode);
          await page.evaluate(([lon, lat, tl]) => window.tileview.lookAt(lon, lat, 60000 / 6371000, tl), [...CENTRE, tilt]);
          await complete(page);
          const stays = async (point, at, what) => {
            const now = await project(page, point);
            assert.ok(now && distance(now, at) < 2, `${what}: ${JSON.stringify(point)} drawn at ${JSON.stringify(now)}, not ${JSON.stringify(at)}`);
          };
          // Clear of the control panel at the top left.
          const a = { x: 620, y: 240 };
          const grabbed = await pick(page, a.x, a.y);
          const range = async () => (await page.evaluate(() => window.tileview.stats().view)).range;
          const r0 = await range();
          await page.mouse.move(a.x, a.y);
          // One notch (1.5×): room is left for the pinch before the
          // closest range the map allows.
          await page.mouse.wheel(0, -100);
          await complete(page); // the wheel zooms smoothly
          await stays(grabbed, a, 'wheel');
          assert.ok(await range() < r0 * 0.8, 'wheel zoomed in');
          const r1 = await range();
          await page.mouse.dblclick(a.x, a.y);
          await stays(grabbed, a, 'double click');
          assert.ok(Math.abs(await range() / r1 - 0.5) < 1e-9, 'double click halves the range');

          // Drag it over to b in steps.
          const b = { x: 420, y: 430 };
          await page.mouse.down();
          for (let i = 1; i <= 10; i++) await page.mouse.move(a.x + (b.x - a.x) * i / 10, a.y + (b.y - a.y) * i / 10);
          // Held still before it is let go: a drag let go moving glides on.
          await page.waitForTimeout(150);
          await page.mouse.up();
          await stays(grabbed, b, 'drag');

          // Two fingers around c, spread to four times as far apart.
          const c = { x: 560, y: 360 };
          // Back over the data, loaded: how close zooming may go is known
          // only then (the drag took the view off the region).
          await page.evaluate(([lon, lat, tl]) => window.tileview.lookAt(lon, lat, 60000 / 6371000, tl), [...CENTRE, tilt]);
          await complete(page);
          const under = await pick(page, c.x, c.y);
          const r2 = await range();
          await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: fingers(c, 20) });
          for (let i = 1; i <= 6; i++) {
            await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: fingers(c, 20 + 60 * i / 6) });
          }
          await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
          await stays(under, c, 'pinch');
          assert.ok(Math.abs(await range() / r2 - 0.25) < 1e-6, `pinch: range ×${await range() / r2}`);
          assert.deepEqual(page.errorsSeen || [], []);
        });
      }
    } finally {
      await context.close();
    }
  });

  it('moves by the arrow keys and zooms by + and −, and keeps centre and scale when switching modes', async () => {
    const page = await openPage(browser, `${server.url}tileview/?map=/regional/`, { width: 800, height: 600 });
    try {
      await complete(page);
      const view = () => page.evaluate(() => window.tileview.stats().view);
      await page.evaluate(([lon, lat]) => window.tileview.lookAt(lon, lat, 50000 / 6371000), CENTRE);
      const start = await view();
      // [key, what changes]
      const cases = [
        ['ArrowRight', (v, w) => w.lon > v.lon && Math.abs(w.lat - v.lat) < 1e-3],
        ['ArrowLeft', (v, w) => w.lon < v.lon],
        ['ArrowUp', (v, w) => w.lat > v.lat && Math.abs(w.lon - v.lon) < 1e-3],
        ['ArrowDown', (v, w) => w.lat < v.lat],
        ['+', (v, w) => Math.abs(w.range / v.range - 0.5) < 1e-9 && w.lon === v.lon],
        ['-', (v, w) => Math.abs(w.range / v.range - 2) < 1e-9],
        ['Shift+ArrowUp', (v, w) => w.tilt === v.tilt + 5],
      ];
      for (const [key, changed] of cases) {
        const before = await view();
        await page.keyboard.press(key);
        const after = await view();
        assert.ok(changed(before, after), `${key}: ${JSON.stringify(before)} → ${JSON.stringify(after)}`);
      }
      // An arrow moves the view by a fifth of its height: the point at the
      // centre goes 120 pixels up.
      await page.evaluate((v) => window.tileview.lookAt(v.lon, v.lat, v.range), start);
      await page.keyboard.press('ArrowDown');
      const moved = await project(page, start);
      assert.ok(Math.abs(moved.x - 400) < 1 && Math.abs(moved.y - 180) < 1, JSON.stringify(moved));

      // Switching modes: the same centre, and north-south lengths drawn the
      // same size.
      await page.evaluate((v) => window.tileview.lookAt(v.lon, v.lat, v.range), start);
      const span = async () => {
        const n = await project(page, { lon: CENTRE[0], lat: CENTRE[1] + 0.05 });
        const s = await project(page, { lon: CENTRE[0], lat: CENTRE[1] - 0.05 });
        return s.y - n.y;
      };
      const globeSpan = await span();
      await page.locator('#mode').selectOption('flat');
      const flat = await view();
      assert.equal(flat.mode, 'flat');
      assert.ok(Math.abs(flat.lon - start.lon) < 1e-9 && Math.abs(flat.lat - start.lat) < 1e-9 && flat.range === start.range);
      const flatSpan = await span();
      assert.ok(Math.abs(flatSpan / globeSpan - 1) < 0.01, `north-south span ${globeSpan} on the globe, ${flatSpan} flat`);
    } finally {
      await page.context().close();
    }
  });

  it('reads out the position of a marked pixel, a true scale, and restores the view from the address after a reload', async () => {
    const credit = 'Imagery © <b>Example</b> <img src=x onerror="window.hacked=1">';
    const page = await openPage(browser,
      `${server.url}tileview/?map=/regional/&attribution=${encodeURIComponent(credit)}`, { width: 800, height: 600 });
    try {
      await complete(page);
      // Close enough that the mark is some 30 pixels across.
      const mark = { lon: lonAt(MARK.x0 + MARK.size / 2), lat: latAt(MARK.y0 + MARK.size / 2) };
      await page.evaluate((p) => window.tileview.lookAt(p.lon, p.lat + 0.002, 2000 / 6371000), mark);
      await complete(page);
      const image = decodePng(await page.screenshot({ type: 'png', style: '#panel, #readouts { visibility: hidden; }' }));
      let sx = 0;
      let sy = 0;
      let n = 0;
      for (let y = 0; y < image.height; y++) {
        for (let x = 0; x < image.width; x++) {
          const i = (y * image.width + x) * image.channels;
          if (image.pixels[i] > 200 && image.pixels[i + 1] < 80 && image.pixels[i + 2] > 200) {
            sx += x;
            sy += y;
            n++;
          }
        }
      }
      assert.ok(n > 200, `${n} magenta pixels on the screen`);
      await page.mouse.move(sx / n, sy / n);
      const readout = page.locator('#cursor-position');
      await page.waitForFunction(() => document.getElementById('cursor-position').dataset.lon !== undefined,
        null, { timeout: 5000 });
      const lon = Number(await readout.getAttribute('data-lon'));
      const lat = Number(await readout.getAttribute('data-lat'));
      // Within one source pixel of the mark's centre.
      assert.ok(Math.abs(lon - mark.lon) < 360 * RECT[2] / SIDE && Math.abs(lat - mark.lat) < 180 * RECT[3] / SIDE,
        `readout ${lon}, ${lat}; mark at ${mark.lon}, ${mark.lat}`);
      assert.match(await readout.textContent(), /^\d+\.\d+° N, \d+\.\d+° E$/);

      // The scale bar against the ground: 0.006° of latitude.
      const north = await project(page, { lon: mark.lon, lat: mark.lat + 0.003 });
      const south = await project(page, { lon: mark.lon, lat: mark.lat - 0.003 });
      const metresPerPixel = (0.006 * Math.PI / 180 * 6371000) / (south.y - north.y);
      const bar = page.locator('#scale');
      const barMetres = Number(await bar.getAttribute('data-metres'));
      const barPixels = Number(await bar.getAttribute('data-pixels'));
      assert.ok(Math.abs(barMetres / barPixels / metresPerPixel - 1) < 0.03,
        `bar ${barMetres} m in ${barPixels} px; ground ${metresPerPixel} m per px`);

      // The credit line is text.
      assert.equal(await page.locator('#attribution').textContent(), credit);
      assert.equal(await page.locator('#attribution *').count(), 0);
      assert.equal(await page.evaluate(() => window.hacked), undefined);

      // The empty height field store: the control says so.
      assert.ok(await page.locator('#exaggeration').isDisabled());
      assert.match(await page.locator('#height-note').textContent(), /height field of this map is empty/);

      // A tilted flat view survives a reload and opens again from a link.
      await page.evaluate(() => window.tileview.setMode('flat'));
      await page.evaluate((p) => window.tileview.lookAt(p.lon, p.lat, 7000 / 6371000, 30), mark);
      const shown = await complete(page);
      await page.waitForFunction(() => /mode=flat&.*&tilt=30$/.test(location.hash), null, { timeout: 5000 });
      const link = page.url();
      const centreBefore = await pick(page, 400, 300);
      for (const open of [() => page.reload({ timeout: 20000 }), () => page.goto(link, { timeout: 20000 })]) {
        await open();
        const restored = await complete(page);
        assert.equal(restored.view.mode, 'flat');
        assert.ok(Math.abs(restored.view.range / shown.view.range - 1) < 1e-4);
        assert.equal(restored.view.tilt, 30);
        const centre = await pick(page, 400, 300);
        const drawn = await project(page, centreBefore);
        assert.ok(distance(drawn, { x: 400, y: 300 }) < 1, `centre ${JSON.stringify(centre)}, before ${JSON.stringify(centreBefore)}`);
      }
    } finally {
      await page.context().close();
    }
  });

  it('says in place of the map which address failed, with what answer and why', async () => {
    // [name, query, address tried, answer, cause]
    const cases = [
      ['no ?map=', '', `${server.url}tileview/service.sxml`, /HTTP 404/, /No map was named/],
      ['a map that is not there', '?map=/nowhere/', `${server.url}nowhere/service.sxml`, /HTTP 404/, /Nothing is published/],
      ['a file that is no service description', '?map=/regional/tile.sxml',
        `${server.url}regional/tile.sxml`, /no <service> element/, /not what tilepublish writes/],
    ];
    for (const [name, query, url, answer, cause] of cases) {
      const page = await openPage(browser, `${server.url}tileview/${query}`, { width: 640, height: 480 });
      try {
        await page.evaluate(() => window.tileview.ready);
        const failure = page.locator('#failure');
        assert.ok(await failure.isVisible(), name);
        const detail = await page.locator('#failure-detail').textContent();
        assert.ok(detail.includes(url), `${name}: ${detail}`);
        assert.match(detail, answer, name);
        assert.match(await page.locator('#failure-cause').textContent(), cause, name);
        assert.equal(await page.locator('#status').getAttribute('data-state'), 'failed');
      } finally {
        await page.context().close();
      }
    }
  });
});
