// The page in a real browser (Debian's chromium through playwright-core),
// reading maps made by tilefeed and tilepublish and served on loopback.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, unlinkSync, readFileSync, writeFileSync, cpSync } from 'node:fs';
import { join } from 'node:path';
import { buildChunkFile, parseChunkFile } from '../src/chunkFile.js';
import { startStaticServer } from '../tools/serve.mjs';
import { launchBrowser, openPage } from './support/browser.mjs';
import { decodePng, pixelAt, encodePng } from './support/png.mjs';
import { makeSite, flatImage, ingest, publish, readTreeOnDisk } from './support/site.mjs';
import { writePublished, rawTexture, rawHeights } from './support/publishedFixture.mjs';
import { toolsPresent } from './support/tools.mjs';

const BASE = {
  northWest: [220, 40, 40],
  northEast: [40, 190, 60],
  southWest: [40, 70, 220],
  southEast: [235, 215, 30],
};
const DETAIL = {
  northWest: [240, 240, 240],
  northEast: [200, 40, 200],
  southWest: [40, 200, 200],
  southEast: [30, 30, 30],
};
// The detail image covers exactly one level-6 tile: world x 0.5625 to
// 0.578125, y 0.3125 to 0.328125 (longitude 22.5° to 28.125°, latitude
// 33.75° to 30.9375°).
const DETAIL_RECT = [0.5625, 0.3125, 1 / 64, 1 / 64];
const DETAIL_LON = [22.5, 28.125];
const DETAIL_LAT = [33.75, 30.9375];
const TOLERANCE = 30;

function quadrantImage(size, colours) {
  const [w, h] = size;
  return flatImage(w, h, [
    { x0: 0, y0: 0, x1: w / 2, y1: h / 2, rgb: colours.northWest },
    { x0: w / 2, y0: 0, x1: w, y1: h / 2, rgb: colours.northEast },
    { x0: 0, y0: h / 2, x1: w / 2, y1: h, rgb: colours.southWest },
    { x0: w / 2, y0: h / 2, x1: w, y1: h, rgb: colours.southEast },
  ]);
}

function assertColour(actual, expected, what) {
  const off = Math.max(...actual.map((v, i) => Math.abs(v - expected[i])));
  assert.ok(off <= TOLERANCE, `${what}: screen shows ${actual}, map has ${expected}`);
}

// The page without its control panel and readouts, which lie over the canvas.
async function screenshot(page) {
  return decodePng(await page.screenshot({ type: 'png', style: '#panel, #readouts { visibility: hidden; }' }));
}

// Checks the screen colour at points given as [lon, lat, rgb, name].
async function assertColoursAt(page, points, what) {
  const image = await screenshot(page);
  for (const [lon, lat, rgb, name] of points) {
    const at = await page.evaluate(([a, b]) => window.tileview.project(a, b), [lon, lat]);
    assert.ok(at, `${what} ${name} (${lon}, ${lat}) is not in view`);
    assertColour(pixelAt(image, at.x, at.y), rgb, `${what} ${name} (${lon}, ${lat})`);
  }
}

// The four base colours, at points that the opening view and the views
// below show.
const BASE_POINTS = [
  [-40, 40, BASE.northWest, 'north-west'], [40, 40, BASE.northEast, 'north-east'],
  [-40, -30, BASE.southWest, 'south-west'], [40, -30, BASE.southEast, 'south-east'],
];
// The detail image's quadrant centres.
const DETAIL_POINTS = (() => {
  const lon = (f) => DETAIL_LON[0] + (DETAIL_LON[1] - DETAIL_LON[0]) * f;
  const lat = (f) => DETAIL_LAT[0] + (DETAIL_LAT[1] - DETAIL_LAT[0]) * f;
  return [
    [lon(0.25), lat(0.25), DETAIL.northWest, 'north-west'], [lon(0.75), lat(0.25), DETAIL.northEast, 'north-east'],
    [lon(0.25), lat(0.75), DETAIL.southWest, 'south-west'], [lon(0.75), lat(0.75), DETAIL.southEast, 'south-east'],
  ];
})();

const complete = (page, timeoutMs = 30000) =>
  page.evaluate((ms) => window.tileview.whenComplete(ms), timeoutMs);

// Tile document requests of the map served at /name/, in arrival order.
const tileRequests = (server, name) =>
  server.requests.filter((r) => r.path.startsWith(`/${name}/texture/`) || r.path.startsWith(`/${name}/heightfield/`));

async function wheelZoom(page, steps) {
  const size = page.viewportSize();
  await page.mouse.move(size.width / 2, size.height / 2);
  for (let i = 0; i < steps; i++) {
    await page.mouse.wheel(0, -300);
    await page.waitForTimeout(50);
  }
}

describe('tileview in chromium', { timeout: 300000, skip: !toolsPresent() && 'tilefeed and tilepublish are not built' }, () => {
  let site;
  let store;
  let server;
  let browser;
  let tree;

  before(async () => {
    site = makeSite();
    store = ingest([
      { image: quadrantImage([512, 256], BASE), rect: [0, 0, 1, 1] },
      { image: quadrantImage([256, 256], DETAIL), rect: DETAIL_RECT },
    ]);
    const icon = encodePng(4, 4, 3, new Uint8Array(48).fill(200));
    tree = readTreeOnDisk(publish(store, site, 'map', icon), 'texture');
    publish(store, site, 'damaged');
    server = await startStaticServer({ root: site });
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.close();
    for (const dir of [site, store]) if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('shows the sample on the globe, reading only the documents the links name', async (t) => {
    const page = await openPage(browser, `${server.url}tileview/?map=/map/`, { width: 800, height: 600 });
    try {
      const stats = await complete(page);
      const requests = tileRequests(server, 'map');
      t.diagnostic(`first complete globe after ${Math.round(stats.firstCompleteMs)} ms, ` +
        `${requests.length} tile requests (${tree.files.length} texture documents published)`);
      await assertColoursAt(page, BASE_POINTS, 'globe');
      const image = await screenshot(page);
      assertColour(pixelAt(image, 795, 595), [11, 16, 32], 'background beside the globe');

      // Every texture document fetched is the root or named by a link of a
      // document fetched before it, and none is fetched twice.
      const named = new Set(['/map/texture/0.mxml', '/map/heightfield/0.mxml']);
      const seen = new Set();
      for (const r of requests) {
        assert.ok(named.has(r.path), `${r.path} requested before any link named it`);
        assert.ok(!seen.has(r.path), `${r.path} requested twice`);
        assert.equal(r.status, 200, r.path);
        seen.add(r.path);
        const file = r.path.replace('/map/texture/', '');
        const doc = tree.docs.get(file);
        if (doc) for (const address of Object.values(doc.links)) named.add(`/map/texture/${address}`);
      }
      const levels = requests.map((r) => tree.docs.get(r.path.replace('/map/texture/', ''))?.level ?? 0);
      // Seen whole, the globe is drawn with level-3 texels about 1.2 pixels
      // wide at its centre and level-4 ones about 0.6: level 4 is the deepest
      // it needs, and only the detail's path goes that deep.
      assert.ok(Math.max(...levels) <= 4, `the whole globe needs no deep tiles, got levels ${levels}`);
      assert.deepEqual(stats.problems, []);
      assert.ok(await page.locator('#service-icon').isVisible(), 'service icon shown');
      assert.equal(await page.locator('#status').getAttribute('data-state'), 'complete');
      assert.deepEqual(page.errorsSeen, []);
    } finally {
      await page.context().close();
    }
  });

  it('fetches deeper levels when zooming in, and releases them when they are far out of view', async () => {
    const page = await openPage(browser, `${server.url}tileview/?map=/map/`, { width: 800, height: 600 });
    try {
      await complete(page);
      await page.evaluate(([lon, lat]) => window.tileview.lookAt(lon, lat, 0.6), [25.3125, 32.34375]);
      const before = await complete(page);
      assert.ok(before.textureLevels.length < 7, `level 6 not loaded yet at altitude 0.6: ${before.textureLevels}`);
      await wheelZoom(page, 4);
      const zoomed = await complete(page);
      assert.ok(zoomed.altitude < 0.12, `wheel zoomed in to altitude ${zoomed.altitude}`);
      assert.equal(zoomed.textureLevels.length, 7, `levels with pixels after zooming: ${zoomed.textureLevels}`);
      const deepest = [...tree.docs.values()].find((d) => d.level === 6);
      assert.ok(server.requests.some((r) => r.path === `/map/texture/${deepest.file}`), 'level-6 document fetched');
      await assertColoursAt(page, DETAIL_POINTS, 'zoomed detail');

      // Turn to the other side of the globe: the detail tiles are released.
      await page.evaluate(() => window.tileview.lookAt(-150, -30, 2));
      await complete(page);
      const released = await page.evaluate(() => window.tileview.collect(0));
      const after = await complete(page);
      assert.ok(released >= 5, `released ${released} tiles`);
      assert.ok(after.textureLevels.length <= 3, `levels still held: ${after.textureLevels}`);
      assert.ok(after.gpuTextures < zoomed.gpuTextures, `GPU textures ${zoomed.gpuTextures} → ${after.gpuTextures}`);
      await assertColoursAt(page, [[-150, -30, BASE.southWest, 'south-west'], [-150, 30, BASE.northWest, 'north-west']],
        'far side');
      assert.deepEqual(page.errorsSeen, []);
    } finally {
      await page.context().close();
    }
  });

  it('reports deleted, truncated, malformed and undecodable documents and keeps the rest of the map', async () => {
    const dir = join(site, 'damaged', 'texture');
    const damaged = readTreeOnDisk(join(site, 'damaged'), 'texture');
    const root = damaged.docs.get('0.mxml');
    const path = (file) => join(dir, file);
    // leftUp: deleted.
    unlinkSync(path(root.links.leftUp));
    // leftDown: chunk 0 no longer well-formed XML (same length).
    const bad = readFileSync(path(root.links.leftDown));
    writeFileSync(path(root.links.leftDown), Buffer.from(bad.toString('latin1').replace('</maptile>', '</maptilx>'), 'latin1'));
    // rightDown: cut in the middle of its attachment.
    const cut = readFileSync(path(root.links.rightDown));
    writeFileSync(path(root.links.rightDown), cut.subarray(0, cut.length - 200));
    // On the detail path below rightUp: the level-2 tile's JPEG replaced by zeros.
    const level2 = [...damaged.docs.values()].find((d) => d.level === 2);
    const { chunks } = parseChunkFile(readFileSync(path(level2.file)));
    writeFileSync(path(level2.file), buildChunkFile([chunks[0], new Uint8Array(chunks[1].length)]));

    const page = await openPage(browser, `${server.url}tileview/?map=/damaged/`, { width: 800, height: 600 });
    try {
      const stats = await complete(page);
      // The root's pixels stand in for the three lost quadrants.
      await assertColoursAt(page, BASE_POINTS, 'damaged globe');
      await page.evaluate(([lon, lat]) => window.tileview.lookAt(lon, lat, 0.1), [25.3125, 32.34375]);
      const zoomed = await complete(page);
      assert.equal(zoomed.textureLevels.length, 7, 'levels below the undecodable tile still load');
      await assertColoursAt(page, DETAIL_POINTS, 'detail below the undecodable tile');

      const listed = await page.locator('#problems li.problem').evaluateAll(
        (items) => items.map((li) => li.textContent));
      const expect = [
        [root.links.leftUp, /HTTP 404/],
        [root.links.leftDown, /XML is not well-formed/],
        [root.links.rightDown, /chunk 1 declares \d+ bytes but only \d+ follow/],
        [level2.file, /JPG attachment unusable: the JPG stream does not decode/],
      ];
      for (const [file, reason] of expect) {
        assert.ok(listed.some((text) => text.startsWith(`texture/${file}: `) && reason.test(text)),
          `texture/${file} reported as ${reason}; list: ${JSON.stringify(listed)}`);
      }
      assert.equal(listed.length, 4, JSON.stringify(listed));
      assert.ok(await page.locator('#report').isVisible());
      assert.equal(stats.problems.length >= 3, true);
      assert.deepEqual(page.errorsSeen.filter((e) => !/Failed to load resource/.test(e)), []);
    } finally {
      await page.context().close();
    }
  });
});

describe('tileview on hand-made documents', { timeout: 300000 }, () => {
  let site;
  let server;
  let browser;
  const ROOT = { northWest: [150, 150, 150], northEast: [90, 90, 90], southWest: [170, 120, 80], southEast: [60, 110, 160] };
  const ORANGE = [250, 140, 20];
  const PURPLE = [130, 40, 170];

  before(async () => {
    site = makeSite();
    const quadrants = (w, h) => rawTexture(w, h, (x, y) =>
      ROOT[(y < h / 2 ? 'north' : 'south') + (x < w / 2 ? 'West' : 'East')]);
    const pngPixels = new Uint8Array(32 * 32 * 3);
    for (let i = 0; i < 32 * 32; i++) pngPixels.set(ORANGE, i * 3);
    writePublished(join(site, 'kinds'), {
      baseUrl: '/kinds/',
      icon: encodePng(2, 2, 3, new Uint8Array(12).fill(90)),
      texture: {
        type: 'RAW', w: 32, h: 32, attachment: quadrants(32, 32),
        children: {
          leftUp: { type: 'PNG', w: 32, h: 32, attachment: encodePng(32, 32, 3, pngPixels) },
          rightUp: { type: 'ERR', w: 32, h: 32, attachment: new Uint8Array(100).fill(7) },
          leftDown: {
            type: 'RAW', w: 0, h: 0, attachment: new Uint8Array(0),
            children: { rightUp: { type: 'RAW', w: 16, h: 16, attachment: rawTexture(16, 16, () => PURPLE) } },
          },
          rightDown: { type: 'JPG', w: 16, h: 16, attachment: new Uint8Array(0) },
        },
      },
    });
    // A grey globe with one square of the height field raised near
    // longitude 0, latitude 0.
    writePublished(join(site, 'relief'), {
      baseUrl: '/relief/',
      texture: { type: 'RAW', w: 64, h: 32, attachment: rawTexture(64, 32, () => [128, 128, 128]) },
      heightfield: {
        type: 'RAW', w: 32, h: 32,
        attachment: rawHeights(32, 32, (x, y) => (x >= 14 && x < 18 && y >= 12 && y < 20 ? 0xea60 : 0)),
      },
    });
    // Four level-1 texture tiles; the height field raises only the
    // north-east one, so its edges meet unraised neighbours.
    const grey = () => ({ type: 'RAW', w: 32, h: 32, attachment: rawTexture(32, 32, () => [128, 128, 128]) });
    writePublished(join(site, 'plateau'), {
      baseUrl: '/plateau/',
      texture: { ...grey(), children: { leftUp: grey(), rightUp: grey(), leftDown: grey(), rightDown: grey() } },
      heightfield: {
        type: 'RAW', w: 32, h: 32, attachment: rawHeights(32, 32, () => 0),
        children: { rightUp: { type: 'RAW', w: 32, h: 32, attachment: rawHeights(32, 32, () => 60000) } },
      },
    });
    server = await startStaticServer({ root: site });
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.close();
    if (site) rmSync(site, { recursive: true, force: true });
  });

  it('draws PNG and RAW tiles, shows ERR, empty and attachment-less tiles as missing, in globe and flat mode', async () => {
    const page = await openPage(browser, `${server.url}tileview/?map=/kinds/`, { width: 640, height: 480 });
    try {
      for (const mode of ['globe', 'flat']) {
        await page.evaluate((m) => window.tileview.setMode(m), mode);
        await page.evaluate((m) => (m === 'globe' ? window.tileview.lookAt(-90, 0, 1.6) : window.tileview.lookAt(0, 0, 4.5)), mode);
        await complete(page);
        const image = await screenshot(page);
        const at = async (lon, lat) => pixelAt(image, ...Object.values(
          await page.evaluate(([a, b]) => window.tileview.project(a, b), [lon, lat])));
        assertColour(await at(-100, 45), ORANGE, `${mode}: PNG child`);
        assertColour(await at(-45, -22), PURPLE, `${mode}: RAW grandchild below an empty tile`);
        assertColour(await at(-120, -50), ROOT.southWest, `${mode}: root beside the grandchild`);
        if (mode === 'flat') {
          assertColour(await at(90, 45), ROOT.northEast, `${mode}: root pixels where the ERR tile is`);
          assertColour(await at(90, -45), ROOT.southEast, `${mode}: root pixels where the empty JPG tile is`);
        }
      }
      const stats = await page.evaluate(() => window.tileview.stats());
      assert.deepEqual(stats.problems.map((p) => `${p.name}: ${p.text}`).sort(),
        ['texture/2.mxml: tile of type "ERR" has no pixels; shown as missing',
          'texture/5.mxml: JPG tile of 16 × 16 pixels has an empty attachment; shown as missing']);
      assert.ok(await page.locator('#service-icon').isVisible(), 'icon shown');
      assert.deepEqual(page.errorsSeen, []);
    } finally {
      await page.context().close();
    }
  });

  it('raises the surface by the height field, scaled by the exaggeration control', async () => {
    const page = await openPage(browser, `${server.url}tileview/?map=/relief/&exaggeration=0`, { width: 640, height: 480 });
    try {
      // Longitude 0 lies on the left rim seen from longitude 90.
      await page.evaluate(() => window.tileview.lookAt(90, 0, 2));
      // Pixels of the map: anything not the page's background colour.
      const mapPixels = async () => {
        await complete(page);
        const image = await screenshot(page);
        let n = 0;
        for (let i = 0; i < image.pixels.length; i += image.channels) {
          if (Math.abs(image.pixels[i] - 11) + Math.abs(image.pixels[i + 1] - 16) + Math.abs(image.pixels[i + 2] - 32) > 30) n++;
        }
        return n;
      };
      const flat = await mapPixels();
      await page.locator('#exaggeration').fill('100');
      const raised = await mapPixels();
      assert.ok(raised > flat * 1.05, `map pixels ${flat} flat, ${raised} raised`);
      assert.equal(await page.locator('#exaggeration-value').textContent(), '×100');
      const stats = await page.evaluate(() => window.tileview.stats());
      assert.deepEqual(stats.heightLevels, [1]);
    } finally {
      await page.context().close();
    }
  });

  it('leaves no cracks where a raised tile meets an unraised one', async () => {
    const page = await openPage(browser, `${server.url}tileview/?map=/plateau/&exaggeration=20`, { width: 640, height: 480 });
    try {
      // Views onto the plateau's western and southern walls.
      for (const [lon, lat] of [[-20, 45], [90, -5]]) {
        await page.evaluate(([a, b]) => window.tileview.lookAt(a, b, 1), [lon, lat]);
        await complete(page);
        const image = await screenshot(page);
        const background = (x, y) => {
          const i = (y * image.width + x) * image.channels;
          return Math.abs(image.pixels[i] - 11) + Math.abs(image.pixels[i + 1] - 16) + Math.abs(image.pixels[i + 2] - 32) < 20;
        };
        // Background with map on both sides is a hole in the surface.
        let holes = 0;
        const d = 24;
        for (let y = d; y < image.height - d; y++) {
          for (let x = d; x < image.width - d; x++) {
            if (background(x, y) && ((!background(x - d, y) && !background(x + d, y)) ||
                (!background(x, y - d) && !background(x, y + d)))) holes++;
          }
        }
        assert.equal(holes, 0, `view from (${lon}, ${lat})`);
      }
      const stats = await page.evaluate(() => window.tileview.stats());
      assert.deepEqual(stats.heightLevels, [1, 1]);
    } finally {
      await page.context().close();
    }
  });

  it('falls back to the documents beside the service description when its base URL does not answer', async () => {
    // Published for another server: port 1 on loopback refuses connections.
    writePublished(join(site, 'moved'), {
      baseUrl: 'http://127.0.0.1:1/earth/',
      texture: { type: 'RAW', w: 8, h: 8, attachment: rawTexture(8, 8, () => ORANGE) },
    });
    const page = await openPage(browser, `${server.url}tileview/?map=/moved/`, { width: 400, height: 300 });
    try {
      const stats = await complete(page);
      assert.deepEqual(stats.problems.map((p) => `${p.kind} ${p.url}`).sort(), [
        'note http://127.0.0.1:1/earth/geometry.mxml',
        'note http://127.0.0.1:1/earth/heightfield/0.mxml',
        'note http://127.0.0.1:1/earth/texture/0.mxml',
      ]);
      assert.ok(stats.problems.every((p) => /cannot be fetched.*; using (geometry\.mxml|texture\/0\.mxml|heightfield\/0\.mxml) instead/.test(p.text)),
        JSON.stringify(stats.problems));
      assert.ok(server.requests.some((r) => r.path === '/moved/texture/0.mxml'));
      await assertColoursAt(page, [[0, 0, ORANGE, 'centre']], 'moved map');
    } finally {
      await page.context().close();
    }
  });

  it('reports service, geometry and root documents that cannot be read, without breaking the page', async () => {
    const variant = (name, damage) => {
      cpSync(join(site, 'kinds'), join(site, name), { recursive: true });
      for (const file of ['service.sxml', 'geometry.mxml']) {
        // Another base URL: the XML chunk is written again with its new length.
        const { chunks } = parseChunkFile(readFileSync(join(site, name, file)));
        const xml = Buffer.from(chunks[0]).toString('latin1').replaceAll('/kinds/', `/${name}/`);
        writeFileSync(join(site, name, file), buildChunkFile([xml, ...chunks.slice(1)]));
      }
      damage(join(site, name));
      return `/${name}/`;
    };
    const cases = [
      ['missing directory', '/nowhere/', 'failed', /^service\.sxml: HTTP 404/],
      ['malformed service', variant('badservice', (d) => writeFileSync(join(d, 'service.sxml'), '2\n10\n<response>0\n')),
        'failed', /^service\.sxml: XML is not well-formed/],
      ['deleted geometry', variant('nogeometry', (d) => unlinkSync(join(d, 'geometry.mxml'))),
        'failed', /^geometry\.mxml: HTTP 404/],
      ['deleted texture root', variant('noroot', (d) => unlinkSync(join(d, 'texture', '0.mxml'))),
        'complete', /^texture\/0\.mxml: HTTP 404/],
      ['truncated height field root', variant('cutheights', (d) => writeFileSync(join(d, 'heightfield', '0.mxml'), '2\n116\n<?xml')),
        'complete', /^heightfield\/0\.mxml: chunk 0 declares 116 bytes but only 5 follow/],
    ];
    for (const [name, map, state, reason] of cases) {
      const page = await openPage(browser, `${server.url}tileview/?map=${map}`, { width: 400, height: 300 });
      try {
        await page.evaluate(() => window.tileview.ready);
        // A window this narrow opens with the panel folded (a failure
        // unfolds it).
        if (state !== 'failed') await page.locator('#panel-toggle').click();
        await page.locator(`#status[data-state="${state}"]`).waitFor({ timeout: 15000 });
        // Besides the two tiles of this map that are reported anyway.
        const listed = (await page.locator('#problems li.problem').allTextContents())
          .filter((text) => !/^texture\/[25]\.mxml: /.test(text));
        assert.equal(listed.length, 1, `${name}: ${JSON.stringify(listed)}`);
        assert.match(listed[0], reason, name);
        assert.deepEqual(page.errorsSeen.filter((e) => !/Failed to load resource/.test(e)), [], name);
      } finally {
        await page.context().close();
      }
    }
  });
});
