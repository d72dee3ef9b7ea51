import { test } from 'node:test';
import assert from 'node:assert/strict';
import { findExtent } from '../src/extent.js';
import { childRect } from '../src/geo.js';
import { RELATIVE_POSITIONS } from '../src/documents.js';

// A tree given as nested { relpos: subtree } objects; '!' marks a leaf
// without pixels, 'x' a document that cannot be read. load() records every
// document read.
function fakeTree(shape) {
  const reads = [];
  const make = (shape, rect, path) => ({
    shape, rect, path, state: 'idle', info: null, children: new Map(),
  });
  const tree = {
    root: make(shape, { x: 0, y: 0, w: 1, h: 1 }, '0'),
    async load(node) {
      reads.push(node.path);
      if (node.shape === 'x') {
        node.state = 'failed';
        return node;
      }
      node.state = 'ready';
      node.info = { type: 'JPG', sizex: node.shape === '!' ? 0 : 256, sizey: node.shape === '!' ? 0 : 256 };
      if (typeof node.shape === 'object') {
        for (const [relpos, sub] of Object.entries(node.shape)) {
          const { qx, qy } = RELATIVE_POSITIONS[relpos];
          node.children.set(relpos, make(sub, childRect(node.rect, qx, qy), `${node.path}/${relpos}`));
        }
      }
      return node;
    },
  };
  return { tree, reads };
}

// A path of single children down `depth` levels, ending in `end`.
const path = (relpos, depth, end = {}) => (depth === 0 ? end : { [relpos]: path(relpos, depth - 1, end) });
const four = (leaf) => ({ leftUp: leaf, rightUp: leaf, leftDown: leaf, rightDown: leaf });

test('the extent is the box of the leaves, read no further than needed', async (t) => {
  const s = 2 ** -10;
  // [name, tree, extent, most documents read]
  const cases = [
    ['only a root', {}, { x: 0, y: 0, w: 1, h: 1 }, 1],
    ['empty store', '!', null, 1],
    ['a deep region: one path, four tiles at its end', path('rightDown', 9, four({})),
      { x: 1 - 2 * s, y: 1 - 2 * s, w: 2 * s, h: 2 * s }, 14],
    ['the world in four: deeper parts cannot widen it', { leftUp: {}, rightUp: path('leftUp', 6), leftDown: {}, rightDown: {} },
      { x: 0, y: 0, w: 1, h: 1 }, 5],
    ['two regions far apart: their box', { leftUp: path('leftUp', 3), rightDown: path('rightDown', 3) },
      { x: 0, y: 0, w: 1, h: 1 }, 9],
    ['leaves without pixels cover nothing', { leftUp: '!', rightDown: {} }, { x: 0.5, y: 0.5, w: 0.5, h: 0.5 }, 3],
    ['an unreadable tile counts whole', { leftUp: 'x', rightDown: path('rightDown', 2) }, { x: 0, y: 0, w: 1, h: 1 }, 5],
    ['too many tiles on a level: their box, unread', four(four(four({}))), { x: 0, y: 0, w: 1, h: 1 }, 5],
  ];
  for (const [name, shape, extent, reads] of cases) {
    await t.test(name, async () => {
      const fake = fakeTree(shape);
      assert.deepEqual(await findExtent(fake.tree), extent);
      assert.ok(fake.reads.length <= reads, `${fake.reads.length} documents read: ${fake.reads}`);
      assert.equal(new Set(fake.reads).size, fake.reads.length, 'a document read twice');
    });
  }
});
