import { test } from 'node:test';
import assert from 'node:assert/strict';
import { worldToLonLat, lonLatToWorld, childRect, globePosition, flatPosition } from '../src/geo.js';
import { RELATIVE_POSITIONS } from '../src/documents.js';

const close = (a, b) => a.every((v, i) => Math.abs(v - b[i]) < 1e-12);

test('the unit square spans longitude −180..180 west to east and latitude 90..−90 north to south', async (t) => {
  const cases = [
    [0, 0, -180, 90], [1, 1, 180, -90], [0.5, 0.5, 0, 0], [0.75, 0.25, 90, 45],
  ];
  for (const [x, y, lon, lat] of cases) {
    await t.test(`(${x}, ${y})`, () => {
      assert.deepEqual(worldToLonLat(x, y), { lon, lat });
      assert.deepEqual(lonLatToWorld(lon, lat), { x, y });
    });
  }
});

test('child links cover the quadrants their names say ("up" = north = smaller y)', () => {
  const root = { x: 0, y: 0, w: 1, h: 1 };
  const got = Object.fromEntries(Object.entries(RELATIVE_POSITIONS).map(([k, q]) => [k, childRect(root, q.qx, q.qy)]));
  assert.deepEqual(got, {
    leftUp: { x: 0, y: 0, w: 0.5, h: 0.5 },
    rightUp: { x: 0.5, y: 0, w: 0.5, h: 0.5 },
    leftDown: { x: 0, y: 0.5, w: 0.5, h: 0.5 },
    rightDown: { x: 0.5, y: 0.5, w: 0.5, h: 0.5 },
  });
  assert.deepEqual(childRect({ x: 0.5, y: 0.25, w: 0.25, h: 0.25 }, 1, 1), { x: 0.625, y: 0.375, w: 0.125, h: 0.125 });
});

test('globe and flat positions put north up and east to the right', async (t) => {
  const out = new Float64Array(3);
  const cases = [
    ['globe lon 0 lat 0 faces +z', globePosition, 0.5, 0.5, 0, [0, 0, 1]],
    ['globe lon 90 is +x', globePosition, 0.75, 0.5, 0, [1, 0, Math.cos(Math.PI / 2)]],
    ['globe north pole is +y', globePosition, 0.3, 0, 0, [0, 1, 0]],
    ['globe lift raises along the normal', globePosition, 0.5, 0.5, 0.25, [0, 0, 1.25]],
    ['flat north-west corner', flatPosition, 0, 0, 0, [-Math.PI, Math.PI / 2, 0]],
    ['flat lift is +z', flatPosition, 0.5, 0.5, 0.1, [0, 0, 0.1]],
  ];
  for (const [name, fn, x, y, lift, want] of cases) {
    await t.test(name, () => {
      fn(x, y, lift, out, 0);
      assert.ok(close([...out], want), `${[...out]} ≠ ${want}`);
    });
  }
});
