// Opens a published map in headless chromium, waits for the first complete
// view and reports how long that took and how many tile documents were
// fetched; optionally saves a screenshot.
//
//   node tools/shoot.mjs PUBLISHED_DIR [OUT.png] [--size 1024x640] [--view lon,lat,range[,tilt]] [--mode flat]
//
// range: from the camera to (lon, lat) in globe radii; tilt in degrees.
//
// PUBLISHED_DIR is served at the root of a loopback server (a map published
// with base URL "/"), the page under /tileview/.
import { cpSync, mkdtempSync, rmSync, symlinkSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startStaticServer } from './serve.mjs';
import { launchBrowser, openPage } from '../test/support/browser.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  if (i < 0) return fallback;
  const [value] = args.splice(i, 2).slice(1);
  return value;
};
const [width, height] = option('--size', '1024x640').split('x').map(Number);
const view = option('--view', null);
const mode = option('--mode', 'globe');
const [mapDir, out] = args;
if (!mapDir) {
  console.error('USAGE: node tools/shoot.mjs PUBLISHED_DIR [OUT.png] [--size WxH] [--view lon,lat,range[,tilt]] [--mode flat]');
  process.exit(2);
}

const pageDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const site = mkdtempSync(join(tmpdir(), 'tileview-shoot-'));
for (const entry of readdirSync(mapDir)) {
  if (entry !== 'tileview') symlinkSync(resolve(mapDir, entry), join(site, entry));
}
for (const item of ['index.html', 'style.css', 'src', 'vendor']) {
  cpSync(join(pageDir, item), join(site, 'tileview', item), { recursive: true });
}
const server = await startStaticServer({ root: site });
const browser = await launchBrowser();
try {
  const page = await openPage(browser, `${server.url}tileview/?map=/&mode=${mode}`, { width, height });
  const first = await page.evaluate(() => window.tileview.whenComplete(60000));
  const tiles = server.requests.filter((r) => /\/(texture|heightfield)\//.test(r.path));
  console.log(`first complete view: ${Math.round(first.firstCompleteMs)} ms after opening the page; ` +
    `${tiles.length} tile documents fetched; texture levels with pixels: ${JSON.stringify(first.textureLevels)}; ` +
    `problems: ${first.problems.length}; longest gap between frames while loading ${Math.round(first.longestFrameGapMs)} ms, ` +
    `${first.longTasks} long tasks (longest ${Math.round(first.longestTaskMs)} ms)`);
  if (view) {
    const [lon, lat, range, tilt = 0] = view.split(',').map(Number);
    await page.evaluate(([a, b, c, d]) => window.tileview.lookAt(a, b, c, d), [lon, lat, range, tilt]);
    const s = await page.evaluate(() => window.tileview.whenComplete(60000));
    const all = server.requests.filter((r) => /\/(texture|heightfield)\//.test(r.path));
    console.log(`after moving to ${view}: ${all.length} tile documents fetched in all; levels drawn ${JSON.stringify(s.drawnLevels)}`);
  }
  if (out) {
    await page.screenshot({ path: out });
    console.log(`screenshot: ${out}`);
  }
} finally {
  await browser.close();
  await server.close();
  rmSync(site, { recursive: true, force: true });
}
