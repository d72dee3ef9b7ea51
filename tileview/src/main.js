// The page: reads the service description named by the "map" query
// parameter (default: the page's own directory), follows it to the geometry
// description and the two tile trees, and keeps the view's tiles loaded.

import { readServiceDocument, readGeometryDocument } from './documents.js';
import { FetchQueue } from './fetchQueue.js';
import { TileTree, selectPatches } from './tileTree.js';
import { sniffImageType } from './tilePixels.js';
import {
  GlobeView, makeTextureResource, disposeTextureResource, makeHeightResource,
} from './globeView.js';
import { lonLatToWorld } from './geo.js';

const params = new URLSearchParams(location.search);
const mapParam = params.get('map') || './';
const mapBase = new URL(mapParam, location.href);
const serviceUrl = /\.sxml$/.test(mapBase.pathname) ? mapBase.href : new URL('service.sxml', mapBase).href;
const serviceDir = new URL('./', serviceUrl).href;

const dom = {
  status: document.getElementById('status'),
  problems: document.getElementById('problems'),
  problemCount: document.getElementById('problem-count'),
  title: document.getElementById('service-name'),
  icon: document.getElementById('service-icon'),
  mode: document.getElementById('mode'),
  exaggeration: document.getElementById('exaggeration'),
  exaggerationValue: document.getElementById('exaggeration-value'),
  view: document.getElementById('view'),
};

// Addresses are shown relative to the service's directory where possible.
function shortName(url) {
  return url.startsWith(serviceDir) ? url.slice(serviceDir.length) : url;
}

const problems = [];
const reporter = {
  report(kind, url, text) {
    const entry = { kind, url, text };
    problems.push(entry);
    const item = document.createElement('li');
    item.className = kind;
    item.dataset.url = url;
    item.textContent = `${shortName(url)}: ${text}`;
    dom.problems.appendChild(item);
    dom.problemCount.textContent = String(problems.filter((p) => p.kind === 'problem').length);
    dom.problems.parentElement.hidden = false;
  },
  problem(url, text) { this.report('problem', url, text); },
  note(url, text) { this.report('note', url, text); },
};

const queue = new FetchQueue({ maxInFlight: 6 });
const domParser = new DOMParser();
let view;
try {
  view = new GlobeView(dom.view);
} catch (e) {
  // Without WebGL nothing can be drawn; say so instead of failing silently.
  dom.status.dataset.state = 'failed';
  dom.status.textContent = 'This browser cannot draw the map (no WebGL).';
  reporter.problem(location.href, `WebGL is not available: ${e.message}`);
  throw e;
}

const stats = {
  started: performance.now(),
  firstCompleteMs: null,
  passes: 0,
  complete: false,
  meshesBuilt: 0,
  // Responsiveness while loading: the longest gap between two animation
  // frames and the long tasks (over 50 ms) seen before the first complete view.
  lastFrame: null,
  longestFrameGapMs: 0,
  longTasks: 0,
  longestTaskMs: 0,
};
try {
  new PerformanceObserver((list) => {
    if (stats.firstCompleteMs !== null) return;
    for (const entry of list.getEntries()) {
      stats.longTasks++;
      stats.longestTaskMs = Math.max(stats.longestTaskMs, entry.duration);
    }
  }).observe({ type: 'longtask', buffered: true });
} catch (e) {
  // No long-task timing in this browser.
}
let textureTree = null;
let heightTree = null;
let dirty = true;
let failed = false;
let treesReady = false; // the service, geometry and roots have been read
let releaseAfterMs = Number(params.get('releaseAfterMs')) || 8000;
const waiters = [];

function markDirty() {
  dirty = true;
}
queue.onSettled = markDirty;

// Fetches one document; where the address fails and the file of the same
// name beside the referring document exists, that one is used (a published
// directory copied or served under another base URL than it was made for).
async function fetchDocument(key, url, besideUrl) {
  try {
    return { url, bytes: await queue.enqueue(key, url, 2e9) };
  } catch (e) {
    if (!besideUrl || besideUrl === url) throw Object.assign(e, { url });
    let bytes;
    try {
      bytes = await queue.enqueue(`${key}:beside`, besideUrl, 2e9);
    } catch (e2) {
      throw Object.assign(e, { url });
    }
    reporter.note(url, `${e.message}; using ${shortName(besideUrl)} instead`);
    return { url: besideUrl, bytes };
  }
}

function besideName(address, docUrl, segments) {
  try {
    const parts = new URL(address, docUrl).pathname.split('/').filter(Boolean);
    return new URL(parts.slice(-segments).join('/'), new URL('./', docUrl)).href;
  } catch (e) {
    return null;
  }
}

function showIcon(bytes) {
  if (!bytes || bytes.length === 0) return;
  const type = sniffImageType(bytes);
  const url = URL.createObjectURL(new Blob([bytes], type ? { type } : {}));
  dom.icon.onload = () => { dom.icon.hidden = false; };
  dom.icon.onerror = () => {
    dom.icon.hidden = true;
    reporter.note(serviceUrl, `icon attachment (${bytes.length} bytes) is not an image the browser shows`);
  };
  dom.icon.src = url;
}

function makeTree(kind, rootUrl) {
  return new TileTree({
    kind,
    rootUrl,
    queue,
    reporter,
    domParser,
    decode: (node, doc) => (kind === 'texture' ? makeTextureResource(doc) : makeHeightResource(doc)),
    dispose: (resource) => { if (resource.texture) disposeTextureResource(resource); },
    onChange: markDirty,
  });
}

async function start() {
  let service;
  try {
    const got = await fetchDocument('service', serviceUrl, null);
    service = readServiceDocument(got.bytes, domParser);
  } catch (e) {
    reporter.problem(serviceUrl, e.message);
    throw e;
  }
  for (const w of service.warnings) reporter.note(serviceUrl, w);
  dom.title.textContent = service.name || 'map';
  document.title = `${service.name || 'map'} · tileview`;
  showIcon(service.icon);

  let geometryUrl = service.geometryAddress;
  let geometry;
  let geometryAt;
  try {
    geometryUrl = new URL(service.geometryAddress, serviceUrl).href;
    const got = await fetchDocument('geometry', geometryUrl, besideName(service.geometryAddress, serviceUrl, 1));
    geometryAt = got.url;
    geometry = readGeometryDocument(got.bytes, domParser);
  } catch (e) {
    reporter.problem(e.url || geometryUrl, e.message);
    throw e;
  }
  for (const w of geometry.warnings) reporter.note(geometryAt, w);
  if (geometry.type !== 'maptree' || geometry.base !== 'sphere') {
    reporter.note(geometryAt, `geometry type "${geometry.type}" on base "${geometry.base}"; drawn as a maptree sphere`);
  }

  // The roots: fetched here (with the same fallback as above), then handed
  // to the trees as already-read documents.
  const roots = {};
  await Promise.all(['texture', 'heightfield'].map(async (kind) => {
    const address = kind === 'texture' ? geometry.textureAddress : geometry.heightfieldAddress;
    if (!address) return;
    let url = address;
    try {
      url = new URL(address, geometryAt).href;
      roots[kind] = await fetchDocument(`${kind}:0`, url, besideName(address, geometryAt, 2));
    } catch (e) {
      reporter.problem(e.url || url, e.message);
      roots[kind] = { url, bytes: null };
    }
  }));
  if (roots.texture) {
    textureTree = makeTree('texture', roots.texture.url);
    adoptRoot(textureTree, roots.texture.bytes);
  }
  if (roots.heightfield) {
    heightTree = makeTree('heightfield', roots.heightfield.url);
    adoptRoot(heightTree, roots.heightfield.bytes);
  }
  treesReady = true;
  markDirty();
}

function adoptRoot(tree, bytes) {
  if (bytes) tree.readDocument(tree.root, bytes);
  else tree.root.state = 'failed';
}

function statusText() {
  let loaded = 0;
  let failedCount = 0;
  let deepest = 0;
  for (const tree of [textureTree, heightTree]) {
    if (!tree) continue;
    tree.forEach((node) => {
      if (node.state === 'ready') {
        loaded++;
        if (node.resourceState === 'ready' && tree === textureTree) deepest = Math.max(deepest, node.level);
      } else if (node.state === 'failed') {
        failedCount++;
      }
    });
  }
  const parts = [`${loaded} tiles loaded`];
  if (queue.pending) parts.push(`${queue.pending} loading`);
  if (failedCount) parts.push(`${failedCount} failed`);
  parts.push(`deepest level ${deepest}`);
  return parts.join(' · ');
}

function frame(time) {
  if (stats.firstCompleteMs === null && stats.lastFrame !== null) {
    stats.longestFrameGapMs = Math.max(stats.longestFrameGapMs, time - stats.lastFrame);
  }
  stats.lastFrame = time;
  if (view.controls.update()) dirty = true;
  if (view.changed) {
    view.changed = false;
    dirty = true;
  }
  if (!dirty) return;
  dirty = false;
  stats.passes++;
  view.beginPass();
  const now = performance.now();
  const { patches, complete } = selectPatches({
    texture: textureTree,
    heightfield: heightTree,
    measure: (rect, level) => view.measure(rect, level),
    pass: stats.passes,
    now,
  });
  if (textureTree) textureTree.dropUnwanted(stats.passes);
  if (heightTree) heightTree.dropUnwanted(stats.passes);
  stats.meshesBuilt += view.showPatches(patches);
  view.render();
  const settled = complete && queue.pending === 0 &&
    (!textureTree || textureTree.decoding === 0) && (!heightTree || heightTree.decoding === 0) &&
    treesReady;
  stats.complete = settled;
  if (settled && stats.firstCompleteMs === null) stats.firstCompleteMs = now;
  dom.status.dataset.state = failed ? 'failed' : settled ? 'complete' : 'loading';
  dom.status.textContent = (settled ? 'Complete: ' : 'Loading: ') + statusText();
  for (let i = waiters.length - 1; i >= 0; i--) {
    if (settled && stats.passes > waiters[i].afterPass) {
      waiters[i].resolve(snapshot());
      waiters.splice(i, 1);
    }
  }
}

// Releases tiles that the view has not used for a while.
function collect(ageMs) {
  const before = performance.now() - ageMs;
  let count = 0;
  if (textureTree) count += textureTree.collect(stats.passes, before, 2);
  if (heightTree) count += heightTree.collect(stats.passes, before, 2);
  if (count) markDirty();
  return count;
}
setInterval(() => collect(releaseAfterMs), 1000);

function snapshot() {
  const count = (tree, pred) => {
    let n = 0;
    if (tree) tree.forEach((node) => { if (pred(node)) n++; });
    return n;
  };
  const levels = (tree) => {
    const out = [];
    if (tree) tree.forEach((node) => { if (node.resourceState === 'ready') out[node.level] = (out[node.level] || 0) + 1; });
    return Array.from(out, (v) => v || 0);
  };
  return {
    complete: stats.complete,
    firstCompleteMs: stats.firstCompleteMs,
    longestFrameGapMs: stats.longestFrameGapMs,
    longTasks: stats.longTasks,
    longestTaskMs: stats.longestTaskMs,
    passes: stats.passes,
    fetches: queue.started,
    pending: queue.pending,
    meshes: view.meshCount,
    meshesBuilt: stats.meshesBuilt,
    textures: count(textureTree, (n) => n.resourceState === 'ready'),
    heights: count(heightTree, (n) => n.resourceState === 'ready'),
    textureLevels: levels(textureTree),
    heightLevels: levels(heightTree),
    released: (textureTree ? textureTree.released : 0) + (heightTree ? heightTree.released : 0),
    gpuTextures: view.renderer.info.memory.textures,
    gpuGeometries: view.renderer.info.memory.geometries,
    problems: problems.map((p) => ({ ...p, name: shortName(p.url) })),
    altitude: view.altitude(),
    mode: view.mode,
  };
}

// Controls.
dom.mode.addEventListener('change', () => view.setMode(dom.mode.value));
function applyExaggeration() {
  view.setExaggeration(dom.exaggeration.value);
  dom.exaggerationValue.textContent = `×${view.exaggeration}`;
  markDirty();
}
dom.exaggeration.addEventListener('input', applyExaggeration);
if (params.get('mode') === 'flat') {
  dom.mode.value = 'flat';
  view.setMode('flat');
}
if (params.has('exaggeration')) dom.exaggeration.value = params.get('exaggeration');
applyExaggeration();

const ready = start().then(
  () => true,
  () => {
    failed = true;
    dom.status.dataset.state = 'failed';
    dom.status.textContent = 'The map cannot be shown; see the problems below.';
    return false;
  });

view.renderer.setAnimationLoop(frame);

// For scripts and tests: the view's state and a few handles on it.
window.tileview = {
  ready,
  stats: snapshot,
  // Resolves with stats once a selection pass after this call finds the
  // view complete; rejects after timeoutMs.
  whenComplete(timeoutMs = 20000) {
    return new Promise((resolve, reject) => {
      const waiter = { afterPass: stats.passes, resolve };
      waiters.push(waiter);
      markDirty();
      setTimeout(() => {
        const i = waiters.indexOf(waiter);
        if (i >= 0) {
          waiters.splice(i, 1);
          reject(new Error(`view not complete within ${timeoutMs} ms: ${JSON.stringify(snapshot())}`));
        }
      }, timeoutMs);
    });
  },
  lookAt(lon, lat, altitude) { view.lookAt(lon, lat, altitude); markDirty(); },
  setMode(mode) { dom.mode.value = mode; view.setMode(mode); markDirty(); },
  setExaggeration(value) { dom.exaggeration.value = value; applyExaggeration(); },
  project(lon, lat) {
    const { x, y } = lonLatToWorld(lon, lat);
    const p = view.project(x, y);
    if (!p) return null;
    const box = view.canvas.getBoundingClientRect();
    return { x: box.left + p.x, y: box.top + p.y };
  },
  collect(ageMs = 0) { return collect(ageMs); },
  set releaseAfterMs(ms) { releaseAfterMs = ms; },
};
