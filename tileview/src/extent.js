// The part of the world a texture tree has pixels for, found from the tree
// itself: its leaves (the deepest tiles on every path) are the data, every
// tile above them only averages them. The walk reads the tree level by
// level and stops early where reading on could no longer change the
// answer, or would take more documents than opening the page should wait
// for.

import { rectContains, rectUnion } from './geo.js';

function hasPixels(node) {
  const info = node.info;
  return info && info.sizex > 0 && info.sizey > 0 && ['RAW', 'PNG', 'JPG'].includes(info.type);
}

// tree: { root, load(node) → Promise } where a node has state ('ready' once
// read), rect, info { type, sizex, sizey } and children (a Map). Resolves
// with the smallest world rect holding every leaf with pixels, or null when
// the tree has none. Nodes that cannot be read count with their whole rect.
// maxPerLevel: at most this many documents are read on one level.
export async function findExtent(tree, { maxPerLevel = 8, maxLevel = 32 } = {}) {
  const leaves = [];
  let frontier = [tree.root];
  for (let level = 0; frontier.length > 0 && level <= maxLevel; level++) {
    await Promise.all(frontier.map((node) => tree.load(node)));
    const next = [];
    for (const node of frontier) {
      if (node.state !== 'ready') leaves.push(node.rect);
      else if (node.children.size > 0) next.push(...node.children.values());
      else if (hasPixels(node)) leaves.push(node.rect);
    }
    // A subtree inside the rect already found cannot widen it.
    const known = rectUnion(leaves);
    const open = known ? next.filter((node) => !rectContains(known, node.rect)) : next;
    if (open.length > maxPerLevel) return rectUnion([...leaves, ...open.map((node) => node.rect)]);
    frontier = open;
  }
  return rectUnion([...leaves, ...frontier.map((node) => node.rect)]);
}
