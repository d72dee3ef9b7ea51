// Browser benchmark of tileview's fetching: how many tile documents a view
// fetches against how many of them it shows, and how long it takes to be
// complete, for the page as it is and as it was at an earlier commit, in
// the same run on the same map.
//
//   node bench/tileview.mjs [--before REV] [--runs N] [--cap SECONDS] [--site DIR] [--views 1,3]
//
// Needs build/'s tilefeed and tilepublish (MAPTREE_BUILD names another
// build tree), GDAL's gdal_translate, Debian's chromium and `npm ci` in
// tileview/. REV defaults to main. Runs alternate between the two pages and
// the table gives medians; a view that is not complete within the cap
// counts as the cap (shown with ">"). --site keeps the served directory in
// DIR and reuses the map made there by an earlier run; --views picks some
// of the three views (numbered from 1).
//
// The map: 4096 × 4096 pixels over 4° × 4° of the Alps' latitude, with an
// elevation model of 512 × 512 samples (hills up to 3000 m).
//
// Fetched: tile documents (texture and height field) the page requested
// during the view. Shown: those of them whose square touches the screen
// at the final view. A ratio of 1 means nothing was fetched in vain.
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const top = resolve(here, '..');
const support = join(top, 'tileview/test/support');
const { startStaticServer } = await import(join(top, 'tileview/tools/serve.mjs'));
const { launchBrowser } = await import(join(support, 'browser.mjs'));
const { encodePng } = await import(join(support, 'png.mjs'));
const { makeSite, ingest, ingestHeights, publish, readTreeOnDisk } = await import(join(support, 'site.mjs'));
const { toolsPresent } = await import(join(support, 'tools.mjs'));
const { ViewCamera } = await import(join(top, 'tileview/src/viewCamera.js'));
const { globePosition, flatPosition } = await import(join(top, 'tileview/src/geo.js'));
const { Vector3 } = await import(join(top, 'tileview/node_modules/three/build/three.module.js'));

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const BEFORE = option('--before', 'main');
const RUNS = Number(option('--runs', '3'));
const CAP_MS = Number(option('--cap', '90')) * 1000;
const KEEP = option('--site', null);
const PICKED = option('--views', '1,2,3').split(',').map(Number);
const [WIDTH, HEIGHT] = [1024, 768];

if (!toolsPresent()) {
  console.error('bench/tileview.mjs: build tilefeed and tilepublish first (scripts/build.sh build)');
  process.exit(1);
}

const [WEST, NORTH, EAST, SOUTH] = [8, 46, 12, 42];
const SIDE = 4096;
const DEM = 512;
const HILLS = [[9, 45, 3000, 0.5], [10.5, 44, 2500, 0.7], [11.2, 45.3, 2000, 0.3], [8.7, 42.8, 1800, 0.4]];
function metresAt(lon, lat) {
  let m = 200;
  for (const [x, y, top, spread] of HILLS) m += top * Math.exp(-((lon - x) ** 2 + (lat - y) ** 2) / (spread * spread));
  return Math.min(m, 65535);
}

function textureImage() {
  const pixels = new Uint8Array(SIDE * SIDE * 3);
  for (let y = 0; y < SIDE; y++) {
    for (let x = 0; x < SIDE; x++) {
      const i = (y * SIDE + x) * 3;
      pixels[i] = 100 + 60 * Math.sin(x / 47);
      pixels[i + 1] = 110 + 60 * Math.sin(y / 61);
      pixels[i + 2] = 70 + 40 * Math.sin((x + y) / 83);
    }
  }
  return encodePng(SIDE, SIDE, 3, pixels);
}

function makeMap(site) {
  if (KEEP && existsSync(join(site, 'bench', 'service.sxml'))) return mapRects(site);
  const rect = [(WEST + 180) / 360, (90 - NORTH) / 180, (EAST - WEST) / 360, (NORTH - SOUTH) / 180];
  const store = ingest([{ image: textureImage(), rect }]);
  ingestHeights(store, {
    width: DEM,
    height: DEM,
    heightAt: (x, y) => metresAt(WEST + (EAST - WEST) * (x + 0.5) / DEM, NORTH - (NORTH - SOUTH) * (y + 0.5) / DEM),
    bounds: [WEST, NORTH, EAST, SOUTH],
  });
  publish(store, site, 'bench');
  rmSync(store, { recursive: true, force: true });
  return mapRects(site);
}

function mapRects(site) {
  const dir = join(site, 'bench');
  // file path under the site → world rect
  const rects = new Map();
  for (const kind of ['texture', 'heightfield']) {
    for (const doc of readTreeOnDisk(dir, kind).docs.values()) rects.set(`/bench/${kind}/${doc.file}`, doc.rect);
  }
  return rects;
}

// The page as it was at REV, beside the present one.
function addBefore(site, rev) {
  const out = join(site, 'before');
  const unpacked = mkdtempSync(join(tmpdir(), 'tileview-before-'));
  execFileSync('sh', ['-c', `git -C "$1" archive "$2" tileview/index.html tileview/style.css tileview/src | tar -x -C "$3"`,
    'sh', top, rev, unpacked]);
  cpSync(join(unpacked, 'tileview'), out, { recursive: true });
  cpSync(join(site, 'tileview', 'vendor'), join(out, 'vendor'), { recursive: true });
  rmSync(unpacked, { recursive: true, force: true });
}

const KM = 1000 / 6371000;
// [name, fragment to open on, what to do once the opening view is complete
// (null: the opening view is the one measured)]
const VIEWS = [
  ['regional flat view', '#mode=flat&lat=44.5&lon=9.5&range=200000m&tilt=0', null],
  ['55° tilt with heights', '#mode=globe&lat=44.6&lon=9.6&range=60000m&tilt=55', null],
  ['three wheel notches in', '#mode=flat&lat=44.5&lon=9.5&range=200000m&tilt=0', async (page) => {
    await page.mouse.move(WIDTH * 0.6, HEIGHT * 0.45);
    for (let i = 0; i < 3; i++) {
      await page.mouse.wheel(0, -100);
      await page.waitForTimeout(60);
    }
  }],
];

// Whether a world rect touches the screen at the view the page ended on:
// points over it, raised as the page raises them (×10, the default), drawn
// on the screen, or screen points over it (a square larger than the view).
// Worked out here with the page's own camera model, the same for both
// pages, in place of asking either.
const EXAGGERATION = 10;
function shownCount(state, rects) {
  const camera = new ViewCamera();
  camera.setSize(WIDTH, HEIGHT);
  camera.maxLift = EXAGGERATION * 65535 / 6371000;
  camera.set(state);
  const c = camera.camera;
  const screen = [];
  for (let j = 0; j <= 4; j++) for (let i = 0; i <= 4; i++) screen.push(camera.pick(WIDTH * i / 4, HEIGHT * j / 4));
  const out = new Float64Array(3);
  const p = new Vector3();
  const seenAt = (x, y, lift) => {
    if (state.mode === 'flat') flatPosition(x, y, lift, out, 0);
    else globePosition(x, y, lift, out, 0);
    p.set(out[0], out[1], out[2]);
    if (state.mode !== 'flat' && p.dot(c.position) <= 1) return false; // beyond the horizon
    p.project(c);
    return p.z > -1 && p.z < 1 && Math.abs(p.x) <= 1 && Math.abs(p.y) <= 1;
  };
  let n = 0;
  for (const r of rects) {
    let seen = screen.some((q) => {
      if (!q) return false;
      const x = (q.lon + 180) / 360;
      const y = (90 - q.lat) / 180;
      return x >= r.x && x <= r.x + r.w && y >= r.y && y <= r.y + r.h;
    });
    // Points no more than some 0.1° apart, so that a large square's corner
    // in the view is not missed.
    const steps = Math.min(64, Math.max(8, Math.ceil(r.w * 3600)));
    for (let j = 0; j <= steps && !seen; j++) {
      for (let i = 0; i <= steps && !seen; i++) {
        const x = r.x + r.w * i / steps;
        const y = r.y + r.h * j / steps;
        const metres = metresAt(-180 + 360 * x, 90 - 180 * y);
        const inside = x >= (WEST + 180) / 360 && x <= (EAST + 180) / 360 && y >= (90 - NORTH) / 180 && y <= (90 - SOUTH) / 180;
        seen = seenAt(x, y, 0) || (inside && seenAt(x, y, EXAGGERATION * metres / 6371000));
      }
    }
    if (seen) n++;
  }
  return n;
}

async function measure(browser, base, page, view, rects) {
  const [, fragment, act] = view;
  const context = await browser.newContext({ viewport: { width: WIDTH, height: HEIGHT }, deviceScaleFactor: 1 });
  try {
    const tab = await context.newPage();
    let counting = !act;
    const fetched = [];
    tab.on('request', (r) => {
      const path = new URL(r.url()).pathname;
      if (counting && rects.has(path)) fetched.push(path);
    });
    let started = Date.now();
    await tab.goto(`${base}${page}/?map=/bench/${fragment}`, { waitUntil: 'load', timeout: 30000 });
    const until = (ms) => tab.evaluate((t) => window.tileview.whenComplete(t).then(() => true, () => false), ms);
    let opened = true;
    if (act) {
      // An opening view still loading at the cap goes on loading during
      // the zoom, as it would for someone who did not wait.
      opened = await until(CAP_MS);
      counting = true;
      started = Date.now();
      await act(tab);
    }
    const done = await until(Math.max(CAP_MS - (Date.now() - started), 1000));
    const ms = done ? Date.now() - started : Infinity;
    const distinct = [...new Set(fetched)];
    const state = await tab.evaluate(() => window.tileview.stats().view);
    const shown = shownCount(state, distinct.map((p) => rects.get(p)));
    return { ms, fetched: fetched.length, shown, opened };
  } finally {
    await context.close();
  }
}

const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
const seconds = (ms) => (Number.isFinite(ms) ? (ms / 1000).toFixed(1) : `>${CAP_MS / 1000}`);

const site = makeSite();
if (KEEP) {
  // The pages made afresh, the map kept.
  rmSync(join(KEEP, 'tileview'), { recursive: true, force: true });
  rmSync(join(KEEP, 'before'), { recursive: true, force: true });
  cpSync(site, KEEP, { recursive: true });
  if (!KEEP) rmSync(site, { recursive: true, force: true });
}
const served = KEEP || site;
let server;
let browser;
try {
  process.stderr.write('making the map...\n');
  const rects = makeMap(served);
  addBefore(served, BEFORE);
  server = await startStaticServer({ root: served });
  browser = await launchBrowser();
  const results = new Map(); // `${view}|${page}` → [{ ms, fetched, shown }]
  const views = VIEWS.filter((v, i) => PICKED.includes(i + 1));
  for (const view of views) {
    for (let run = 0; run < RUNS; run++) {
      // Alternating, the order turned round every run.
      const order = run % 2 ? ['tileview', 'before'] : ['before', 'tileview'];
      for (const page of order) {
        const r = await measure(browser, server.url, page, view, rects);
        process.stderr.write(`${view[0]}, ${page}, run ${run + 1}: ${seconds(r.ms)} s, ` +
          `${r.fetched} fetched, ${r.shown} shown${r.opened ? '' : ' (the opening view was not complete at the cap)'}\n`);
        const key = `${view[0]}|${page}`;
        results.set(key, [...(results.get(key) || []), r]);
      }
    }
  }
  console.log(`\ntileview fetching: before = ${BEFORE}, after = the working tree; ${WIDTH} × ${HEIGHT}, ` +
    `medians of ${RUNS} runs each\n`);
  console.log('| view | before: s | after: s | speed-up | before: fetched / shown | after: fetched / shown |');
  console.log('|---|---|---|---|---|---|');
  for (const [name] of views) {
    const row = (page) => {
      const runs = results.get(`${name}|${page}`);
      return {
        ms: median(runs.map((r) => r.ms)),
        fetched: median(runs.map((r) => r.fetched)),
        shown: median(runs.map((r) => r.shown)),
      };
    };
    const b = row('before');
    const a = row('tileview');
    const speedUp = Number.isFinite(b.ms) ? (b.ms / a.ms).toFixed(1) : `>${(CAP_MS / a.ms).toFixed(1)}`;
    const ratio = (r) => `${r.fetched} / ${r.shown} = ${(r.fetched / r.shown).toFixed(2)}`;
    console.log(`| ${name} | ${seconds(b.ms)} | ${seconds(a.ms)} | ${speedUp}× | ${ratio(b)} | ${ratio(a)} |`);
  }
} finally {
  if (browser) await browser.close();
  if (server) await server.close();
  if (!KEEP) rmSync(site, { recursive: true, force: true });
}
