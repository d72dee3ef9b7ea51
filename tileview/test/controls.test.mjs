// The page's controls on maps made by tilefeed and tilepublish: going to a
// place, the zoom buttons and the wheel, the compass, a drag gliding on,
// measuring, the panel folding on a phone-sized window, the map's title,
// and a second map drawn under the first.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startStaticServer } from '../tools/serve.mjs';
import { launchBrowser, openPage } from './support/browser.mjs';
import { decodePng, pixelAt } from './support/png.mjs';
import { makeSite, ingest, publish, flatImage } from './support/site.mjs';
import { toolsPresent } from './support/tools.mjs';
import { buildChunkFile } from '../src/chunkFile.js';
import { surfaceDistance, EARTH_RADIUS_METRES } from '../src/geo.js';
import { findPlace } from '../src/places.js';

// The regional map: one flat colour over 1° × 1° (longitudes 12° to 13°,
// latitudes 42° to 41°), some 300 m pixels; the base: another colour
// over the whole world.
const [WEST, NORTH] = [12, 42];
const REGION = [(WEST + 180) / 360, (90 - NORTH) / 180, 1 / 360, 1 / 180];
const CENTRE = { lon: WEST + 0.5, lat: NORTH - 0.5 };
const MAP_RGB = [200, 120, 40];
const BASE_RGB = [40, 80, 200];
const KM = 1000 / EARTH_RADIUS_METRES;

const complete = (page, timeoutMs = 30000) =>
  page.evaluate((ms) => window.tileview.whenComplete(ms), timeoutMs);
const project = (page, p) => page.evaluate(([lon, lat]) => window.tileview.project(lon, lat), [p.lon, p.lat]);
const view = (page) => page.evaluate(() => window.tileview.stats().view);
const lookAt = (page, p, range, tilt = 0) =>
  page.evaluate(([lon, lat, r, t]) => window.tileview.lookAt(lon, lat, r, t), [p.lon, p.lat, range, tilt]);
const distance = (a, b) => Math.hypot(a.x - b.x, a.y - b.y);
const near = (rgb, want, tolerance) => rgb.every((v, i) => Math.abs(v - want[i]) <= tolerance);
async function screenshot(page) {
  return decodePng(await page.screenshot({ type: 'png', style: '#panel, #readouts, #map-buttons { visibility: hidden; }' }));
}

describe('tileview controls', { timeout: 300000, skip: !toolsPresent() && 'tilefeed and tilepublish are not built' }, () => {
  let site;
  let stores = [];
  let server;
  let browser;

  before(async () => {
    site = makeSite();
    const regional = ingest([{ image: flatImage(360, 360, [{ x0: 0, y0: 0, x1: 360, y1: 360, rgb: MAP_RGB }]), rect: REGION }]);
    const world = ingest([{ image: flatImage(512, 256, [{ x0: 0, y0: 0, x1: 512, y1: 256, rgb: BASE_RGB }]), rect: [0, 0, 1, 1] }]);
    stores = [regional, world];
    publish(regional, site, 'regional');
    publish(world, site, 'world');
    // A service description that names its map, over the regional map's
    // geometry.
    mkdirSync(join(site, 'named'));
    writeFileSync(join(site, 'named', 'service.sxml'), buildChunkFile([
      '<?xml version="1.0"?><response><service name="Alpine survey 2024"><icon attachment="1" />' +
      '<connections><url address="/regional/geometry.mxml"></url></connections></service></response> ',
      new Uint8Array(0)]));
    server = await startStaticServer({ root: site });
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.close();
    for (const dir of [site, ...stores]) if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('goes to coordinates and to places by name, and says when it knows neither', async (t) => {
    const page = await openPage(browser, `${server.url}tileview/?map=/regional/`, { width: 800, height: 600 });
    try {
      await complete(page);
      await lookAt(page, CENTRE, 2000 * KM, 30);
      // [typed, where it lands]
      const cases = [
        ['41.7, 12.25', { lat: 41.7, lon: 12.25 }],
        ["41° 15' N, 12° 45' E", { lat: 41.25, lon: 12.75 }],
        ['12.4E 41.6N', { lat: 41.6, lon: 12.4 }],
        ['rome', findPlace('Rome')],
        ['São Paulo', { lat: -23.55, lon: -46.63 }],
        ['sao paulo, brazil', { lat: -23.55, lon: -46.63 }],
      ];
      for (const [typed, want] of cases) {
        await t.test(typed, async () => {
          await page.locator('#goto-input').fill(typed);
          await page.locator('#goto button').click();
          await complete(page);
          const at = await project(page, want);
          assert.ok(at && distance(at, { x: 400, y: 300 }) < 3, `${typed}: ${JSON.stringify(want)} drawn at ${JSON.stringify(at)}`);
        });
      }
      assert.match(await page.locator('#goto-note').textContent(), /^São Paulo, Brazil: /);
      const before = await view(page);
      await page.locator('#goto-input').fill('Atlantis');
      await page.locator('#goto-input').press('Enter');
      assert.match(await page.locator('#goto-note').textContent(), /"Atlantis" is neither a place/);
      assert.deepEqual(await view(page), before);
      assert.ok(await page.locator('#places option').count() >= 250, 'the gazetteer offers its places');
      assert.deepEqual(page.errorsSeen, []);
    } finally {
      await page.context().close();
    }
  });

  it('zooms by its buttons and the wheel, smoothly and more than a small step a notch', async () => {
    const page = await openPage(browser, `${server.url}tileview/?map=/regional/`, { width: 800, height: 600 });
    try {
      await complete(page);
      await lookAt(page, CENTRE, 400 * KM);
      const r0 = (await complete(page)).view.range;
      // Under way at first, then there.
      assert.ok(await page.evaluate(() => {
        document.getElementById('zoom-in').click();
        return window.tileview.navigation.animating && window.tileview.stats().view.range;
      }) === r0, 'the zoom is animated');
      const r1 = (await complete(page)).view.range;
      assert.ok(Math.abs(r1 / r0 - 0.5) < 1e-6, `zoom in: ×${r1 / r0}`);
      await page.locator('#zoom-out').click();
      const r2 = (await complete(page)).view.range;
      assert.ok(Math.abs(r2 / r0 - 1) < 1e-6, `zoom out: ×${r2 / r1}`);
      // One wheel notch toward a point off the centre: 1.5× closer, the
      // point staying under the pointer.
      const a = { x: 560, y: 220 };
      const grabbed = await page.evaluate(([x, y]) => window.tileview.pick(x, y), [a.x, a.y]);
      await page.mouse.move(a.x, a.y);
      await page.mouse.wheel(0, -100);
      const stats = await complete(page);
      assert.ok(Math.abs(stats.view.range / r2 - 1 / 1.5) < 1e-6, `a notch zooms ×${r2 / stats.view.range}`);
      const now = await project(page, grabbed);
      assert.ok(distance(now, a) < 1.5, `the point under the pointer went to ${JSON.stringify(now)}`);
    } finally {
      await page.context().close();
    }
  });

  it('turns north up by the compass, and lets a fast drag glide on', async () => {
    const page = await openPage(browser, `${server.url}tileview/?map=/regional/`, { width: 800, height: 600 });
    try {
      await complete(page);
      await lookAt(page, CENTRE, 60 * KM, 0);
      await page.evaluate(() => window.tileview.setHeading(120));
      await complete(page);
      assert.equal(await page.locator('#compass').getAttribute('data-heading'), '120');
      const north = async () => {
        const c = await project(page, CENTRE);
        const n = await project(page, { lon: CENTRE.lon, lat: CENTRE.lat + 0.02 });
        return Math.atan2(n.x - c.x, c.y - n.y) * 180 / Math.PI; // 0: straight up
      };
      assert.ok(Math.abs(await north() + 120) < 0.5, `north drawn at ${await north()}°`);
      await lookAt(page, CENTRE, 60 * KM, 40);
      await page.locator('#compass').click();
      const turned = await complete(page);
      assert.equal(turned.view.heading, 0);
      assert.equal(turned.view.tilt, 40, 'the tilt stays');
      assert.ok(Math.abs(await north()) < 0.5, `north drawn at ${await north()}°`);
      assert.ok(Math.abs(turned.view.lon - CENTRE.lon) < 1e-9 && Math.abs(turned.view.lat - CENTRE.lat) < 1e-9,
        `the centre moved: ${JSON.stringify(turned.view)}`);
      await page.waitForFunction(() => !/heading=/.test(location.hash), null, { timeout: 5000 });

      // A quick drag of 100 pixels to the left, let go moving: the ground
      // goes on moving the same way, and comes to rest.
      await lookAt(page, CENTRE, 60 * KM, 0);
      await complete(page);
      const grabbed = await page.evaluate(() => window.tileview.pick(700, 450));
      // Clear of the panel at the top left; the pointer's events made in
      // the page, a few milliseconds apart (driven from here, software
      // drawing spaces them hundreds apart).
      const released = await page.evaluate((p) => {
        const canvas = document.querySelector('#view canvas');
        const send = (type, x, buttons) => canvas.dispatchEvent(new PointerEvent(type, {
          pointerId: 7, clientX: x, clientY: 450, button: 0, buttons, bubbles: true, isPrimary: true,
        }));
        const pause = (ms) => { const end = performance.now() + ms; while (performance.now() < end); };
        send('pointerdown', 700, 1);
        for (let i = 1; i <= 5; i++) {
          pause(10);
          send('pointermove', 700 - 20 * i, 1);
        }
        pause(4);
        send('pointerup', 600, 0);
        return window.tileview.project(p.lon, p.lat);
      }, grabbed);
      await complete(page);
      const rest = await project(page, grabbed);
      assert.ok(Math.abs(released.x - 600) < 1 && rest && rest.x < released.x - 100 && rest.x > released.x - 320 &&
        Math.abs(rest.y - 450) < 2,
        `the point grabbed at (700, 450), let go at ${JSON.stringify(released)}, rests at ${JSON.stringify(rest)}`);
      // A drag that stops before it is let go does not glide.
      await page.mouse.move(420, 450);
      await page.mouse.down();
      for (let i = 1; i <= 5; i++) await page.mouse.move(420 + 20 * i, 450);
      await page.waitForTimeout(200);
      const held = await project(page, CENTRE);
      await page.mouse.up();
      await complete(page);
      assert.ok(distance(await project(page, CENTRE), held) < 1, 'a drag held still does not glide');
      assert.deepEqual(page.errorsSeen, []);
    } finally {
      await page.context().close();
    }
  });

  it('measures the great-circle length of the points clicked', async () => {
    const page = await openPage(browser, `${server.url}tileview/?map=/regional/`, { width: 800, height: 600 });
    try {
      await complete(page);
      await lookAt(page, CENTRE, 150 * KM);
      await complete(page);
      // Clear of the panel at the top left.
      const points = [{ lon: 12.55, lat: 41.2 }, { lon: 12.95, lat: 41.75 }, { lon: 12.6, lat: 41.6 }];
      await page.locator('#measure').click();
      assert.equal(await page.locator('#measure').getAttribute('aria-pressed'), 'true');
      for (const p of points) {
        const at = await project(page, p);
        await page.mouse.click(at.x, at.y);
        // Not so soon that the two make a double click.
        await page.waitForTimeout(600);
      }
      const want = (surfaceDistance(points[0].lon, points[0].lat, points[1].lon, points[1].lat) +
        surfaceDistance(points[1].lon, points[1].lat, points[2].lon, points[2].lat)) * EARTH_RADIUS_METRES;
      const metres = Number(await page.locator('#measure-result').getAttribute('data-metres'));
      assert.equal(await page.locator('#measure-points circle').count(), 3);
      // Within what a pixel of clicking makes (some 150 m here).
      assert.ok(Math.abs(metres - want) < 500, `measured ${metres} m, ${want} m between the points`);
      assert.match(await page.locator('#measure-result').textContent(), /^1\d\d\.\d km along 2 great-circle legs$/);
      assert.equal(await page.locator('#measure-points circle').count(), 3);
      // Dragging does not add points; Esc stops measuring.
      await page.mouse.move(400, 300);
      await page.mouse.down();
      await page.mouse.move(450, 320, { steps: 4 });
      await page.mouse.up();
      assert.equal(await page.locator('#measure-points circle').count(), 3);
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#measure').getAttribute('aria-pressed'), 'false');
      assert.equal(await page.locator('#measure-points circle').count(), 0);
    } finally {
      await page.context().close();
    }
  });

  it('folds its panel on a phone-sized window, and unfolds it', async () => {
    const page = await openPage(browser, `${server.url}tileview/?map=/regional/`, { width: 390, height: 780 });
    try {
      await complete(page);
      const panel = page.locator('#panel');
      const area = async () => {
        const box = await panel.boundingBox();
        return box.width * box.height / (390 * 780);
      };
      assert.ok(await page.locator('#panel-body').isHidden(), 'folded on opening');
      assert.ok(await area() < 0.05, `the folded panel covers ${(100 * await area()).toFixed(1)}% of the window`);
      assert.ok(await page.locator('#service-name').isVisible(), 'the title stays');
      await page.locator('#panel-toggle').click();
      assert.ok(await page.locator('#goto-input').isVisible());
      assert.equal(await page.locator('#panel-toggle').getAttribute('aria-expanded'), 'true');
      await page.locator('#panel-toggle').click();
      assert.ok(await page.locator('#panel-body').isHidden());
      // The map's buttons stay clear of the panel.
      const buttons = await page.locator('#map-buttons').boundingBox();
      const box = await panel.boundingBox();
      assert.ok(buttons.x >= box.x + box.width, 'the zoom buttons beside the panel');
    } finally {
      await page.context().close();
    }
  });

  it('shows the map\'s own title: the name it is published under, else its directory', async () => {
    for (const [map, title] of [['/regional/', 'regional'], ['/named/', 'Alpine survey 2024']]) {
      const page = await openPage(browser, `${server.url}tileview/?map=${map}`, { width: 800, height: 600 });
      try {
        await page.evaluate(() => window.tileview.ready);
        assert.equal(await page.locator('#service-name').textContent(), title);
        assert.ok(await page.locator('#opacity-control').isHidden(), 'no base, no opacity control');
        assert.equal(await page.title(), `${title} · tileview`);
      } finally {
        await page.context().close();
      }
    }
  });

  it('draws a base map under the map, the map over it at the chosen opacity', async (t) => {
    const page = await openPage(browser, `${server.url}tileview/?map=/regional/&base=/world/&opacity=40`, { width: 800, height: 600 });
    try {
      await complete(page);
      assert.ok(await page.locator('#opacity-control').isVisible());
      // The region in the middle, the base all round it.
      await lookAt(page, CENTRE, 400 * KM);
      for (const opacity of [40, 100, 0]) {
        await t.test(`${opacity}%`, async () => {
          await page.locator('#opacity').fill(String(opacity));
          await complete(page);
          assert.equal(await page.locator('#opacity-value').textContent(), `${opacity}%`);
          const image = await screenshot(page);
          const inside = pixelAt(image, 400, 300);
          const outside = pixelAt(image, 60, 60);
          const mixed = MAP_RGB.map((v, i) => opacity / 100 * v + (1 - opacity / 100) * BASE_RGB[i]);
          assert.ok(near(inside, mixed, 8), `inside the region ${inside}, ${mixed} expected`);
          assert.ok(near(outside, BASE_RGB, 8), `outside the region ${outside}, the base ${BASE_RGB} expected`);
        });
      }
      assert.deepEqual((await page.evaluate(() => window.tileview.stats())).problems, []);
      assert.deepEqual(page.errorsSeen, []);
    } finally {
      await page.context().close();
    }
  });
});
