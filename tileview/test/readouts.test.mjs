import { test } from 'node:test';
import assert from 'node:assert/strict';
import { roundLength, formatLength, formatPosition } from '../src/readouts.js';

test('the scale bar takes the longest 1, 2 or 5 × 10^k metres that fits', () => {
  const cases = [[1, 1], [1.99, 1], [2, 2], [4.9, 2], [5, 5], [9.99, 5], [10, 10], [0.37, 0.2], [123456, 100000],
    [0, 0], [NaN, 0], [Infinity, 0]];
  for (const [max, want] of cases) assert.equal(roundLength(max), want, `${max}`);
  assert.deepEqual([0.05, 1, 500, 2000, 100000].map(formatLength), ['5 cm', '1 m', '500 m', '2 km', '100 km']);
});

test('positions read with hemisphere letters and as many decimals as a pixel needs', () => {
  assert.equal(formatPosition(25.3125, 32.34375, 0.01), '32.34° N, 25.31° E');
  assert.equal(formatPosition(-70.5, -33.25, 2), '33° S, 71° W');
  assert.equal(formatPosition(190, 0, 0.5), '0.0° N, 170.0° W', 'longitudes wrap');
});
