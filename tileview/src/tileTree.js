// The quadtree of tile documents of one map (texture or height field), as
// far as the client has walked it, and the level-of-detail selection that
// decides which tiles to fetch and which patches of the surface to draw.
//
// A node is created for every child link of a document that has been read;
// its own document is fetched only when a selection pass wants it. Pixels
// are decoded by the `decode` callback the view supplies; a node that has
// no usable pixels (size 0, type "ERR", undecodable attachment) is
// "missing" and an ancestor's pixels are drawn in its place.

import { readTileDocument, RELATIVE_POSITIONS } from './documents.js';
import { childRect } from './geo.js';

const ROOT_RECT = Object.freeze({ x: 0, y: 0, w: 1, h: 1 });
// Child positions by quadrant: index qy × 2 + qx.
const QUADRANT_NAMES = [0, 1, 2, 3].map((q) => Object.keys(RELATIVE_POSITIONS).find((name) =>
  RELATIVE_POSITIONS[name].qx === q % 2 && RELATIVE_POSITIONS[name].qy === (q >> 1)));

export class TileNode {
  constructor(tree, url, rect, level, path) {
    this.tree = tree;
    this.url = url;
    this.rect = rect;
    this.level = level;
    this.key = `${tree.prefix}${tree.kind}:${path}`;
    this.state = 'idle'; // idle | queued | ready | failed
    this.info = null; // { type, sizex, sizey } once the document is read
    this.children = new Map(); // relpos → TileNode, from the document's links
    this.resource = null; // what `decode` made of the attachment
    this.resourceState = 'none'; // none | decoding | ready | missing
    this.lastUsed = -1; // last selection pass that used this node
    this.lastUsedTime = 0;
    this.lastWantedTime = 0; // when a pass last asked for the document
    this.generation = 0; // bumped on release, so late answers are dropped
  }

  get hasChildren() {
    return this.children.size > 0;
  }
}

export class TileTree {
  // kind: 'texture' | 'heightfield'; rootUrl: absolute URL of node 0's
  // document; queue: FetchQueue; reporter: { problem(url, text),
  // note(url, text) }; decode(node, doc) → Promise<resource> (throws to mark
  // the tile missing); dispose(resource); onChange(): something arrived.
  // prefix: put before the keys of its nodes in the queue, for a second
  // map's tree sharing it.
  constructor({ kind, rootUrl, queue, reporter, domParser, decode, dispose, onChange, prefix = '' }) {
    this.kind = kind;
    this.prefix = prefix;
    this.queue = queue;
    this.reporter = reporter;
    this.domParser = domParser;
    this.decodeFn = decode;
    this.disposeFn = dispose;
    this.onChange = onChange || (() => {});
    this.decoding = 0;
    this.documentsRead = 0;
    this.released = 0;
    this.root = new TileNode(this, rootUrl, ROOT_RECT, 0, '0');
    this.queued = new Map(); // key → node, for nodes waiting in the queue
  }

  want(node, priority, pass, now = 0) {
    node.lastUsed = pass;
    node.lastWantedTime = now;
    if (node.state === 'queued') {
      this.queue.setPriority(node.key, priority);
      return;
    }
    if (node.state !== 'idle') return;
    node.state = 'queued';
    this.queued.set(node.key, node);
    const generation = node.generation;
    this.queue.enqueue(node.key, node.url, priority).then(
      (bytes) => {
        this.queued.delete(node.key);
        if (node.generation !== generation) return;
        if (bytes === null) {
          node.state = 'idle';
        } else {
          this.readDocument(node, bytes);
        }
        this.settle(node);
        this.onChange();
      },
      (error) => {
        this.queued.delete(node.key);
        if (node.generation !== generation) return;
        node.state = 'failed';
        this.reporter.problem(node.url, error.message);
        this.settle(node);
        this.onChange();
      });
  }

  // Resolves with node once its document has been read, has failed, or its
  // fetch was taken back (state 'idle' again).
  load(node) {
    if (node.state === 'ready' || node.state === 'failed') return Promise.resolve(node);
    return new Promise((resolve) => {
      (node.loadWaiters ||= []).push(resolve);
      this.want(node, 3e9, 0);
    });
  }

  settle(node) {
    const waiters = node.loadWaiters;
    node.loadWaiters = null;
    if (waiters) for (const resolve of waiters) resolve(node);
  }

  readDocument(node, bytes) {
    let doc;
    try {
      doc = readTileDocument(bytes, this.domParser);
    } catch (e) {
      node.state = 'failed';
      this.reporter.problem(node.url, e.message);
      return;
    }
    this.documentsRead++;
    for (const warning of doc.warnings) this.reporter.note(node.url, warning);
    node.state = 'ready';
    node.info = { type: doc.type, sizex: doc.sizex, sizey: doc.sizey };
    for (const relpos of Object.keys(RELATIVE_POSITIONS)) {
      const address = doc.children[relpos];
      if (address === undefined) continue;
      let url;
      try {
        url = new URL(address, node.url).href;
      } catch (e) {
        this.reporter.problem(node.url, `${relpos} link "${address}" is not a URL`);
        continue;
      }
      const { qx, qy } = RELATIVE_POSITIONS[relpos];
      node.children.set(relpos, new TileNode(
        this, url, childRect(node.rect, qx, qy), node.level + 1, `${node.key.split(':')[1]}/${relpos}`));
    }
    this.startDecode(node, doc);
  }

  startDecode(node, doc) {
    if (doc.type === 'ERR' || !['RAW', 'PNG', 'JPG'].includes(doc.type)) {
      node.resourceState = 'missing';
      this.reporter.problem(node.url, `tile of type "${doc.type}" has no pixels; shown as missing`);
      return;
    }
    if (doc.sizex === 0 || doc.sizey === 0) {
      node.resourceState = 'missing'; // an empty tile: nothing to report
      return;
    }
    if (doc.attachment.length === 0) {
      node.resourceState = 'missing';
      this.reporter.problem(node.url, `${doc.type} tile of ${doc.sizex} × ${doc.sizey} pixels has an empty attachment; shown as missing`);
      return;
    }
    node.resourceState = 'decoding';
    this.decoding++;
    const generation = node.generation;
    Promise.resolve()
      .then(() => this.decodeFn(node, doc))
      .then(
        (resource) => {
          if (node.generation !== generation) {
            if (resource) this.disposeFn(resource);
            return;
          }
          node.resource = resource;
          node.resourceState = resource ? 'ready' : 'missing';
        },
        (error) => {
          if (node.generation !== generation) return;
          node.resourceState = 'missing';
          this.reporter.problem(node.url, `${doc.type} attachment unusable: ${error.message}`);
        })
      .finally(() => {
        this.decoding--;
        this.onChange();
      });
  }

  // Takes back the fetches of nodes that selection pass `pass` did not
  // want: a view that has moved on does not wait for them. A fetch under way
  // is aborted once no pass has wanted it for `graceMs` (a view that only
  // trembles keeps it).
  dropUnwanted(pass, now = 0, graceMs = 250) {
    this.queue.prune((key) => {
      const node = this.queued.get(key);
      return !node || node.lastUsed >= pass;
    }, (key) => {
      const node = this.queued.get(key);
      return Boolean(node) && now - node.lastWantedTime > graceMs;
    });
  }

  // Forgets node's pixels, document and subtree; it is fetched again when
  // wanted. Returns the number of nodes whose pixels were disposed.
  release(node) {
    let count = 0;
    for (const child of node.children.values()) count += this.release(child);
    node.children.clear();
    if (node.resource) {
      this.disposeFn(node.resource);
      node.resource = null;
      count++;
    }
    node.generation++;
    if (node.state === 'queued') this.queue.prune((key) => key !== node.key);
    if (node.state !== 'failed') {
      node.state = 'idle';
      node.info = null;
      node.resourceState = 'none';
    }
    this.released += count;
    return count;
  }

  // Releases every subtree at or below level keepLevels that the latest
  // selection pass (number `pass`) did not use and that no pass has used
  // since `beforeTime`. Returns the number of pixel resources disposed.
  //
  // The cache is bounded too: while more than maxResources nodes hold
  // pixels, the subtrees the latest pass did not use go, the longest unused
  // first, whatever their age.
  collect(pass, beforeTime, keepLevels, maxResources = Infinity) {
    let count = 0;
    const idle = []; // unused subtrees kept by their age
    let held = 0;
    const visit = (node) => {
      if (node.resource) held++;
      for (const child of node.children.values()) {
        const unused = child.level >= keepLevels && child.lastUsed < pass && child.state !== 'idle';
        if (unused && child.lastUsedTime < beforeTime) {
          count += this.release(child);
        } else {
          if (unused) idle.push(child);
          visit(child);
        }
      }
    };
    visit(this.root);
    if (held > maxResources) {
      // Oldest first; a subtree inside one already released is skipped.
      idle.sort((a, b) => a.lastUsedTime - b.lastUsedTime);
      for (const node of idle) {
        if (held <= maxResources) break;
        if (node.state === 'idle' || !this.holds(node)) continue;
        const freed = this.release(node);
        held -= freed;
        count += freed;
      }
    }
    return count;
  }

  // Whether node is still attached below the root.
  holds(node) {
    let at = this.root;
    const path = node.key.split(':')[1].split('/').slice(1);
    for (const relpos of path) {
      at = at.children.get(relpos);
      if (!at) return false;
    }
    return at === node;
  }

  // The node of node's level di tiles east and dj tiles south of it
  // (longitudes wrap round), when it has been read and its pixels are
  // ready; null otherwise.
  neighbour(node, di, dj) {
    const size = 2 ** -node.level;
    let x = node.rect.x + node.rect.w / 2 + di * size;
    const y = node.rect.y + node.rect.h / 2 + dj * size;
    if (y < 0 || y > 1) return null;
    x -= Math.floor(x);
    let at = this.root;
    while (at && at.level < node.level) {
      const r = at.rect;
      const qx = x >= r.x + r.w / 2 ? 1 : 0;
      const qy = y >= r.y + r.h / 2 ? 1 : 0;
      at = at.children.get(QUADRANT_NAMES[qy * 2 + qx]) || null;
    }
    return at && at.resourceState === 'ready' ? at : null;
  }

  // Calls fn for every node held in memory.
  forEach(fn) {
    const visit = (node) => {
      fn(node);
      for (const child of node.children.values()) visit(child);
    };
    visit(this.root);
  }
}

// One selection pass over both trees.
//
// measure(rect, level, heightNode) → { visible, sizeX, sizeY }: whether any
// of rect can be seen and its extent on screen in device pixels; heightNode
// is the height field tile whose samples raise rect (null: none), so that
// only the lift they can give is allowed for. A node is refined (its
// children drawn instead of itself) while it is visible and its pixels
// would be drawn larger than `detail` screen pixels each.
//
// Returns { patches, complete }: patches cover the unit square without
// overlap, each { rect, level, texture: TileNode|null, height:
// TileNode|null, visible } naming the nodes whose pixels it shows; complete is true
// when every visible node the view needs has been read and decoded. With
// fetch false, nothing not already on its way is asked for.
export function selectPatches({ texture, heightfield, measure, pass, now, detail = 1, maxLevel = 24, fetch = true }) {
  const patches = [];
  let complete = true;

  const use = (node) => {
    if (node) {
      node.lastUsed = pass;
      node.lastUsedTime = now;
    }
  };
  const priorityOf = (level, m, bias) =>
    (m.visible ? 1e9 : 0) - level * 1e6 - bias + Math.min(Math.max(m.sizeX, m.sizeY), 4e5);

  // Only what can be seen counts as used: a tile out of sight may be
  // released even while it is still drawn there (its patch then falls back
  // to an ancestor's pixels).
  const emit = (rect, level, tex, height, visible) => {
    if (visible) {
      use(tex);
      use(height);
    }
    patches.push({ rect, level, texture: tex, height, visible });
  };

  // tn: texture node for rect (null where no document covers it); texSrc:
  // nearest ancestor with pixels; hn, hSrc: the same for the height field.
  const visit = (tn, rect, level, texSrc, hn, hSrc) => {
    // The samples this rect is raised by decide how far up it may reach,
    // so they are taken before it is measured.
    if (hn && hn.state === 'ready' && hn.resourceState === 'ready') hSrc = hn;
    const m = measure(rect, level, hSrc);
    if (m.visible) {
      use(tn);
      use(hn);
    }
    // Height field: use this level's samples once decoded, ask for them
    // while the texture walk is here.
    if (hn) {
      if (hn.state === 'idle' || hn.state === 'queued') {
        if (m.visible || level <= 2) {
          if (fetch || hn.state === 'queued') heightfield.want(hn, priorityOf(level, m, 5e5), pass, now);
          if (m.visible) complete = false;
        }
      } else if (hn.state === 'ready') {
        if (hn.resourceState === 'decoding' && m.visible) complete = false;
      }
    }
    if (!tn) {
      emit(rect, level, texSrc, hSrc, m.visible);
      return;
    }
    if (tn.state !== 'ready') {
      if (tn.state !== 'failed' && (m.visible || level <= 2)) {
        if (fetch || tn.state === 'queued') texture.want(tn, priorityOf(level, m, 0), pass, now);
        if (m.visible) complete = false;
      }
      emit(rect, level, texSrc, hSrc, m.visible);
      return;
    }
    if (tn.resourceState === 'decoding') {
      if (m.visible) complete = false;
      emit(rect, level, texSrc, hSrc, m.visible);
      return;
    }
    const src = tn.resourceState === 'ready' ? tn : texSrc;
    const w = tn.info.sizex || 256;
    const h = tn.info.sizey || 256;
    const refine = tn.hasChildren && m.visible && level < maxLevel &&
      (m.sizeX > w * detail || m.sizeY > h * detail);
    if (!refine) {
      emit(rect, level, src, hSrc, m.visible);
      return;
    }
    for (const relpos of Object.keys(RELATIVE_POSITIONS)) {
      const { qx, qy } = RELATIVE_POSITIONS[relpos];
      const child = tn.children.get(relpos) || null;
      const hChild = hn && hn.state === 'ready' ? hn.children.get(relpos) || null : null;
      visit(child, childRect(rect, qx, qy), level + 1, src, hChild, hSrc);
    }
  };

  visit(texture ? texture.root : null, ROOT_RECT, 0, null, heightfield ? heightfield.root : null, null);
  return { patches, complete };
}
