// The fixture of the format tests (the one tests/formats/gdalReaders.py
// makes): 1024 x 512 pixels over lon -90..0, lat 33.75..-11.25 (pixels of
// 90 / 1024 degrees both ways), a 7 x 7 magenta marker at pixel (300, 200).
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { decodePng, encodePng, pixelAt } from '../../../tileview/test/support/png.mjs';

export const WIDTH = 1024, HEIGHT = 512, PIXEL = 90 / 1024;
export const FIXTURE_RECT = ['0.25', '0.3125', '0.25', '0.25'];
export const MARK = { x: 300, y: 200, size: 7 };
export const MARK_LON = -90 + (MARK.x + MARK.size / 2) * PIXEL;
export const MARK_LAT = 33.75 - (MARK.y + MARK.size / 2) * PIXEL;

export function fixturePng() {
  const pixels = new Uint8Array(WIDTH * HEIGHT * 3);
  for (let y = 0; y < HEIGHT; y++) {
    for (let x = 0; x < WIDTH; x++) pixels.set([(x >> 2) & 255, (y >> 1) & 255, 96], (y * WIDTH + x) * 3);
  }
  for (let y = MARK.y; y < MARK.y + MARK.size; y++) {
    for (let x = MARK.x; x < MARK.x + MARK.size; x++) pixels.set([255, 0, 255], (y * WIDTH + x) * 3);
  }
  return encodePng(WIDTH, HEIGHT, 3, pixels);
}

// The centre of the magenta pixels of a decoded screenshot, or null.
export function markerCentre(image, pixelAt) {
  let sx = 0, sy = 0, n = 0;
  for (let y = 0; y < image.height; y++) {
    for (let x = 0; x < image.width; x++) {
      const [r, g, b] = pixelAt(image, x, y);
      if (r > 180 && g < 90 && b > 180) { sx += x + 0.5; sy += y + 0.5; n++; }
    }
  }
  return n === 0 ? null : [sx / n, sy / n];
}

// Asserts that the page shows the marker within one pixel of expected, the
// screen position client (the library's name, for the message) gives it.
export async function assertMarkerAt(page, expected, client) {
  const found = markerCentre(decodePng(await page.screenshot({ type: 'png' })), pixelAt);
  assert.ok(found, `no marker on screen; page errors: ${page.errorsSeen}`);
  assert.ok(Math.abs(found[0] - expected[0]) < 1 && Math.abs(found[1] - expected[1]) < 1,
    `marker drawn at (${found}), ${client} places it at (${expected})`);
}

// Closes what a client test opened: its browser, its server, its work
// directory (each may be missing when the set-up failed early).
export async function closeSite({ browser, server, work }) {
  await browser?.close();
  await server?.close();
  if (work) rmSync(work, { recursive: true, force: true });
}
