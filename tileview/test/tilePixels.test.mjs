import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rgbToRgba, heightSamples, sampleHeight, sniffImageType, PixelError } from '../src/tilePixels.js';

test('RAW texture rows become RGBA with opaque alpha, in stored order', () => {
  const rgb = new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]); // 2 × 2
  assert.deepEqual([...rgbToRgba(rgb, 2, 2)],
    [1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255]);
});

test('RAW height samples are read with the first byte most significant', () => {
  const bytes = new Uint8Array([0x01, 0x02, 0xff, 0x00, 0x00, 0xff]);
  assert.deepEqual([...heightSamples(bytes, 3, 1)], [0x0102, 0xff00, 0x00ff]);
});

test('short or oversized RAW attachments are refused instead of read past', async (t) => {
  const cases = [
    { name: 'texture one byte short', run: () => rgbToRgba(new Uint8Array(11), 2, 2), reason: /holds 11 bytes, 2 × 2 × 3 = 12 needed/ },
    { name: 'heights one byte short', run: () => heightSamples(new Uint8Array(7), 2, 2), reason: /holds 7 bytes, 2 × 2 × 2 = 8 needed/ },
    { name: 'hostile size', run: () => rgbToRgba(new Uint8Array(3), 100000, 100000), reason: /exceeds/ },
    { name: 'negative size', run: () => heightSamples(new Uint8Array(0), -1, 4), reason: /not valid/ },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      assert.throws(c.run, (e) => e instanceof PixelError && c.reason.test(e.message));
    });
  }
});

test('height sampling interpolates between pixel centres and clamps at edges', async (t) => {
  const grid = new Uint16Array([0, 100, 200, 300]); // 2 × 2
  const cases = [
    [0.5, 0.5, 0], [1.5, 0.5, 100], [1.0, 0.5, 50], [1.0, 1.0, 150],
    [0, 0, 0], [2, 2, 300], [-5, 9, 200],
  ];
  for (const [px, py, want] of cases) {
    await t.test(`(${px}, ${py})`, () => assert.equal(sampleHeight(grid, 2, 2, px, py), want));
  }
});

test('icon attachments are recognised by their first bytes', async (t) => {
  const cases = [
    ['png', [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0], 'image/png'],
    ['jpeg', [0xff, 0xd8, 0xff, 0xe0], 'image/jpeg'],
    ['gif', [...'GIF89a'].map((c) => c.charCodeAt(0)), 'image/gif'],
    ['svg', [...'  <svg xmlns="http://www.w3.org/2000/svg"/>'].map((c) => c.charCodeAt(0)), 'image/svg+xml'],
    ['text', [...'hello'].map((c) => c.charCodeAt(0)), ''],
    ['empty', [], ''],
  ];
  for (const [name, data, want] of cases) {
    await t.test(name, () => assert.equal(sniffImageType(new Uint8Array(data)), want));
  }
});
