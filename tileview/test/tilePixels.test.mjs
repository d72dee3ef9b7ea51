import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rgbToRgba, heightSamples, sampleHeight, edgeSampler, sniffImageType, PixelError } from '../src/tilePixels.js';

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

test('height tiles side by side find the same heights along their shared edge, and continue their own slope where the other is missing', () => {
  // A 3 × 3 block of 4 × 4-sample tiles cut from one 12 × 12 grid of a
  // curved surface; tile (1, 1) in the middle.
  const global = (i, j) => (i * i * 7 + j * 31 + i * j * 3) % 4000;
  const tile = (ti, tj) => {
    const samples = new Uint16Array(16);
    for (let j = 0; j < 4; j++) for (let i = 0; i < 4; i++) samples[j * 4 + i] = global(ti * 4 + i, tj * 4 + j);
    return { samples, width: 4, height: 4 };
  };
  const sampler = (ti, tj, present = () => true) =>
    edgeSampler(tile(ti, tj), (di, dj) => (present(di, dj) ? tile(ti + di, tj + dj) : null));
  // Bilinear over the whole grid, at global sample coordinates.
  const whole = (gx, gy) => {
    const i = Math.floor(gx);
    const j = Math.floor(gy);
    const tx = gx - i;
    const ty = gy - j;
    return (global(i, j) * (1 - tx) + global(i + 1, j) * tx) * (1 - ty) +
      (global(i, j + 1) * (1 - tx) + global(i + 1, j + 1) * tx) * ty;
  };
  const middle = sampler(1, 1);
  const east = sampler(2, 1);
  const south = sampler(1, 2);
  for (const f of [0, 0.1, 0.37, 0.5, 0.9, 1]) {
    // The east edge of the middle tile is the west edge of its east
    // neighbour; a point on it lies 3.5 samples from the middle's first.
    assert.ok(Math.abs(middle(1, f) - east(0, f)) < 1e-9, `east edge at ${f}`);
    assert.ok(Math.abs(middle(f, 1) - south(f, 0)) < 1e-9, `south edge at ${f}`);
    assert.ok(Math.abs(middle(1, f) - whole(7.5, 3.5 + 4 * f)) < 1e-9, `east edge at ${f} against the whole grid`);
    // One sample beyond the edge, for slopes across it.
    assert.ok(Math.abs(middle(1.25, f) - east(0.25, f)) < 1e-9, `beyond the east edge at ${f}`);
  }
  assert.ok(Math.abs(middle(1, 1) - sampler(2, 2)(0, 0)) < 1e-9, 'the corner');
  assert.equal(middle.signature(), '11111111');
  assert.equal(sampler(1, 1, (di) => di !== 1).signature(), '11010110'); // rows north to south, west to east
  // Without its neighbours a tile continues its own slope to its edges
  // (a plane comes out whole), where holding the edge samples drew it
  // level there.
  const plane = (i, j) => 1000 + 10 * i + 3 * j;
  const samples = new Uint16Array(16);
  for (let j = 0; j < 4; j++) for (let i = 0; i < 4; i++) samples[j * 4 + i] = plane(4 + i, 4 + j);
  const alone = edgeSampler({ samples, width: 4, height: 4 }, () => null);
  for (const [fx, fy] of [[1, 0.5], [0, 0], [1, 1], [1.2, -0.1], [0.5, 0.5]]) {
    assert.ok(Math.abs(alone(fx, fy) - plane(4 + fx * 4 - 0.5, 4 + fy * 4 - 0.5)) < 1e-9, `alone at (${fx}, ${fy})`);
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
