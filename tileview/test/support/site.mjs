// A served directory for browser tests: the page under /tileview/ and
// published maps beside it, made by the project's programs or by the
// fixture writer.
import { cpSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseChunkFile } from '../../src/chunkFile.js';
import { encodePng } from './png.mjs';
import { tilefeed, tilepublish, run } from './tools.mjs';

const pageDir = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

export function makeSite() {
  const dir = mkdtempSync(join(tmpdir(), 'tileview-site-'));
  for (const item of ['index.html', 'style.css', 'src', 'vendor']) {
    cpSync(join(pageDir, item), join(dir, 'tileview', item), { recursive: true });
  }
  return dir;
}

// An image of flat-coloured rectangles: regions [{ x0, y0, x1, y1, rgb }]
// in pixels, later regions over earlier ones.
export function flatImage(width, height, regions) {
  const pixels = new Uint8Array(width * height * 3);
  for (const r of regions) {
    for (let y = r.y0; y < r.y1; y++) {
      for (let x = r.x0; x < r.x1; x++) pixels.set(r.rgb, (y * width + x) * 3);
    }
  }
  return encodePng(width, height, 3, pixels);
}

// Ingests each { image (PNG bytes), rect: [x, y, w, h] } with tilefeed into
// a fresh store and returns the store's directory.
export function ingest(images) {
  const work = mkdtempSync(join(tmpdir(), 'tileview-store-'));
  images.forEach((image, i) => {
    writeFileSync(join(work, `source${i}.png`), image.image);
    run(tilefeed, [`source${i}.png`, ...image.rect.map(String)], work);
  });
  mkdirSync(join(work, 'heightfield'));
  return work;
}

// Adds an elevation model to the store's height-field store with tilefeed
// --height, placed by its georeferencing: width × height samples in metres
// (heightAt(px, py), rows from the north) over bounds = [west, north, east,
// south] in degrees, made a longitude/latitude GeoTIFF by GDAL.
export function ingestHeights(store, { width, height, heightAt, bounds }) {
  const rows = [];
  for (let y = 0; y < height; y++) {
    rows.push(Array.from({ length: width }, (_, x) => Math.round(heightAt(x, y))).join(' '));
  }
  // An ASCII grid (the corner and cell size written here are replaced by
  // the bounds), then a GeoTIFF.
  writeFileSync(join(store, 'dem.asc'),
    `ncols ${width}\nnrows ${height}\nxllcorner 0\nyllcorner 0\ncellsize 1\n${rows.join('\n')}\n`);
  run('gdal_translate', ['-q', '-ot', 'UInt16', '-a_srs', 'EPSG:4326', '-a_ullr', ...bounds.map(String),
    'dem.asc', 'dem.tif'], store);
  run(tilefeed, ['-q', '--height', '--store', 'heightfield', 'dem.tif'], store);
}

// Publishes the store with tilepublish into site/name/, base URL "/name/".
export function publish(store, site, name, icon = null) {
  const dest = join(site, name);
  mkdirSync(join(dest, 'texture'), { recursive: true });
  mkdirSync(join(dest, 'heightfield'), { recursive: true });
  const iconPath = join(store, 'icon.bin');
  writeFileSync(iconPath, icon || new Uint8Array(0));
  run(tilepublish, [`/${name}/`, `${dest}/`, `${join(store, 'data')}/`, `${join(store, 'heightfield')}/`, iconPath], store);
  return dest;
}

// Reads a published tree from disk without the page's code: for each
// document file name its level, world rect, type, size and links.
export function readTreeOnDisk(dir, kind) {
  const docs = new Map();
  const walk = (file, level, rect) => {
    const { chunks } = parseChunkFile(readFileSync(join(dir, kind, file)));
    const xml = Buffer.from(chunks[0]).toString('latin1');
    const head = xml.match(/<maptile pos="(\d+)" type="(\w+)" attachment="1" sizex="(\d+)" sizey="(\d+)">/);
    const links = {};
    for (const m of xml.matchAll(/<submaptile relpos="(\w+)"><connections><url address="([^"]+)" \/>/g)) {
      links[m[1]] = m[2];
    }
    docs.set(file, { file, level, rect, type: head[2], sizex: +head[3], sizey: +head[4], links, attachment: chunks[1] });
    const quad = { leftUp: [0, 0], rightUp: [1, 0], leftDown: [0, 1], rightDown: [1, 1] };
    for (const [relpos, address] of Object.entries(links)) {
      const [qx, qy] = quad[relpos];
      walk(address, level + 1, { x: rect.x + qx * rect.w / 2, y: rect.y + qy * rect.h / 2, w: rect.w / 2, h: rect.h / 2 });
    }
  };
  walk('0.mxml', 0, { x: 0, y: 0, w: 1, h: 1 });
  const files = readdirSync(join(dir, kind));
  return { docs, files };
}
