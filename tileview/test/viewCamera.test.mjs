import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ViewCamera } from '../src/viewCamera.js';

// [mode, tilt, range in globe radii]: far out, regional, close, tilted.
const VIEWS = [
  ['globe', 0, 1.5], ['globe', 0, 0.01], ['globe', 45, 0.002], ['globe', 0, 2e-6],
  ['flat', 0, 2], ['flat', 0, 0.001], ['flat', 55, 0.01],
];

function camera(mode, tilt, range) {
  const v = new ViewCamera();
  v.setSize(800, 600);
  v.set({ mode, lon: 24.79, lat: 32.43, range, tilt });
  return v;
}

test('the point picked under a pixel is drawn at that pixel, and the target at the centre', async (t) => {
  for (const [mode, tilt, range] of VIEWS) {
    await t.test(`${mode} tilt ${tilt} range ${range}`, () => {
      const v = camera(mode, tilt, range);
      const centre = v.project(v.lon, v.lat);
      assert.ok(Math.hypot(centre.x - 400, centre.y - 300) < 1e-6, JSON.stringify(centre));
      for (const [x, y] of [[400, 300], [120, 80], [700, 550]]) {
        const p = v.pick(x, y);
        if (!p) continue; // beside the globe
        const s = v.project(p.lon, p.lat);
        assert.ok(Math.hypot(s.x - x, s.y - y) < 1e-3, `(${x}, ${y}) → ${JSON.stringify(s)}`);
      }
    });
  }
});

test('anchoring moves the view so that a grabbed point lands under the pointer', async (t) => {
  for (const [mode, tilt, range] of VIEWS) {
    await t.test(`${mode} tilt ${tilt} range ${range}`, () => {
      const v = camera(mode, tilt, range);
      const grabbed = v.pick(300, 250);
      assert.ok(grabbed);
      for (const [x, y] of [[340, 230], [520, 420], [150, 330]]) {
        assert.ok(v.anchor(grabbed.lon, grabbed.lat, x, y), `to (${x}, ${y})`);
        const s = v.project(grabbed.lon, grabbed.lat);
        assert.ok(Math.hypot(s.x - x, s.y - y) <= 0.1, `(${x}, ${y}) → ${JSON.stringify(s)}`);
        assert.equal(v.range, range, 'range unchanged');
        assert.equal(v.tilt, tilt, 'tilt unchanged');
      }
    });
  }
});

test('a point that cannot be brought under the pointer leaves the view where it was', () => {
  const v = camera('globe', 0, 1.5);
  const before = v.state;
  // The far side of the globe is never drawn, wherever the target goes.
  assert.equal(v.anchor(24.79 + 180, -32.43, 400, 300), false);
  assert.deepEqual(v.state, before);
  assert.equal(v.pick(2, 2), null, 'a corner beside the globe picks nothing');
});
