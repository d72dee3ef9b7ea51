import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  worldToLonLat, lonLatToWorld, childRect, globePosition, flatPosition, nearestOnGlobeRect, surfaceDistance,
} from '../src/geo.js';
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

test('the nearest point of a rect on the globe is nearest among points sampled all over it', async (t) => {
  // [name, rect, lon, lat]
  const cases = [
    ['inside', { x: 0.5, y: 0.25, w: 0.125, h: 0.125 }, 10, 30],
    ['south of it', { x: 0.5, y: 0.25, w: 0.125, h: 0.125 }, 20, -10],
    ['west, high latitude: nearest off the parallel', { x: 0.5, y: 0.05, w: 0.1, h: 0.1 }, -40, 70],
    ['east across the antimeridian', { x: 0, y: 0.3, w: 0.05, h: 0.1 }, 170, 20],
    ['far side, beyond 90° of longitude', { x: 0.5, y: 0.2, w: 0.05, h: 0.2 }, -120, 40],
    ['pole inside the latitude band', { x: 0.25, y: 0, w: 0.05, h: 0.05 }, 100, 85],
  ];
  for (const [name, rect, lon, lat] of cases) {
    await t.test(name, () => {
      const got = nearestOnGlobeRect(rect, lon, lat);
      const west = -180 + 360 * rect.x;
      const north = 90 - 180 * rect.y;
      assert.ok(got.lon >= west - 1e-9 && got.lon <= west + 360 * rect.w + 1e-9, `lon ${got.lon} outside`);
      assert.ok(got.lat <= north + 1e-9 && got.lat >= north - 180 * rect.h - 1e-9, `lat ${got.lat} outside`);
      let best = Infinity;
      for (let i = 0; i <= 200; i++) {
        for (let j = 0; j <= 200; j++) {
          best = Math.min(best, surfaceDistance(lon, lat, west + 360 * rect.w * i / 200, north - 180 * rect.h * j / 200));
        }
      }
      const d = surfaceDistance(lon, lat, got.lon, got.lat);
      assert.ok(d <= best + 1e-12, `${d} > sampled ${best}`);
    });
  }
});
