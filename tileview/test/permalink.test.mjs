import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatView, parseView } from '../src/permalink.js';
import { EARTH_RADIUS_METRES } from '../src/geo.js';

test('a view written to the fragment reads back to the same view', async (t) => {
  const cases = [
    { mode: 'globe', lon: 0, lat: 0, range: 1.9, tilt: 0 },
    { mode: 'flat', lon: -179.99, lat: -45.5, range: 3.2, tilt: 0 },
    { mode: 'globe', lon: 24.7917480, lat: 32.4316406, range: 30 / EARTH_RADIUS_METRES, tilt: 37.5 },
    { mode: 'flat', lon: 12, lat: 45, range: 0.01, tilt: 55, heading: 312.5, exaggeration: 40 },
    { mode: 'globe', lon: 12, lat: 45, range: 0.01, tilt: 0, heading: 0, exaggeration: 0 },
  ];
  for (const view of cases) {
    await t.test(formatView(view), () => {
      const back = parseView(formatView(view));
      assert.equal(back.mode, view.mode);
      assert.equal(back.tilt, view.tilt);
      assert.equal(back.heading, view.heading || 0);
      assert.equal(back.exaggeration, view.exaggeration);
      assert.ok(Math.abs(back.range / view.range - 1) < 1e-5, `range ${back.range}`);
      // Within a thousandth of the view's size.
      const tolerance = view.range * 180 / Math.PI / 1000;
      assert.ok(Math.abs(back.lon - view.lon) <= tolerance && Math.abs(back.lat - view.lat) <= tolerance,
        `${back.lon}, ${back.lat}`);
    });
  }
});

test('fragments that name no usable view are ignored', () => {
  for (const hash of ['', '#', '#lat=10&lon=20', '#lat=x&lon=20&range=5m', '#lat=95&lon=0&range=5m',
    '#lat=10&lon=20&range=-5m', '#lat=10&lon=20&range=5', '#lat=10&lon=20&range=m', '#section-2']) {
    assert.equal(parseView(hash), null, hash);
  }
  assert.deepEqual(parseView('#lat=10&lon=20&range=6371000m'), { mode: 'globe', lat: 10, lon: 20, range: 1, tilt: 0, heading: 0 });
  // A damaged exaggeration is left out, the view kept.
  assert.equal(parseView('#lat=10&lon=20&range=5m&exaggeration=x').exaggeration, undefined);
  assert.equal(formatView({ mode: 'globe', lon: 0, lat: 0, range: 1, tilt: 0, heading: 0 }),
    '#mode=globe&lat=0.00&lon=0.00&range=6371000m&tilt=0');
});
