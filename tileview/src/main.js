// The page: reads the service description named by the "map" query
// parameter (default: the page's own directory), follows it to the geometry
// description and the two tile trees, opens on the data (or on the view the
// address's fragment names) and keeps the view's tiles loaded.

import { readServiceDocument, readGeometryDocument } from './documents.js';
import { FetchQueue } from './fetchQueue.js';
import { TileTree, selectPatches } from './tileTree.js';
import { sniffImageType } from './tilePixels.js';
import {
  GlobeView, makeTextureResource, disposeTextureResource, makeHeightResource,
} from './globeView.js';
import { FIELD_OF_VIEW } from './viewCamera.js';
import { Navigation } from './navigation.js';
import { findExtent } from './extent.js';
import { formatView, parseView } from './permalink.js';
import { roundLength, formatLength, formatPosition } from './readouts.js';
import { describeFailure } from './failure.js';
import { PLACES, findPlace, parseCoordinates } from './places.js';
import { lonLatToWorld, worldToLonLat, surfaceDistance, EARTH_RADIUS_METRES } from './geo.js';

const params = new URLSearchParams(location.search);
const mapGiven = Boolean(params.get('map'));
const mapBase = new URL(params.get('map') || './', location.href);
const serviceUrl = /\.sxml$/.test(mapBase.pathname) ? mapBase.href : new URL('service.sxml', mapBase).href;
const serviceDir = new URL('./', serviceUrl).href;

const byId = (id) => document.getElementById(id);
const dom = {
  status: byId('status'),
  problems: byId('problems'),
  problemCount: byId('problem-count'),
  title: byId('service-name'),
  icon: byId('service-icon'),
  mode: byId('mode'),
  exaggeration: byId('exaggeration'),
  exaggerationValue: byId('exaggeration-value'),
  heightNote: byId('height-note'),
  fullscreen: byId('fullscreen'),
  view: byId('view'),
  failure: byId('failure'),
  scale: byId('scale'),
  scaleBar: byId('scale-bar'),
  scaleLabel: byId('scale-label'),
  cursor: byId('cursor-position'),
  attribution: byId('attribution'),
  panel: byId('panel'),
  panelToggle: byId('panel-toggle'),
  zoomIn: byId('zoom-in'),
  zoomOut: byId('zoom-out'),
  compass: byId('compass'),
  compassNeedle: byId('compass-needle'),
  goto: byId('goto'),
  gotoInput: byId('goto-input'),
  gotoNote: byId('goto-note'),
  places: byId('places'),
  measure: byId('measure'),
  measureResult: byId('measure-result'),
  measureLine: byId('measure-line'),
  measurePoints: byId('measure-points'),
  opacityControl: byId('opacity-control'),
  opacity: byId('opacity'),
  opacityValue: byId('opacity-value'),
};

// Imagery licences ask for a credit line; it comes from the address and is
// shown as text only, never read as markup.
const credit = params.get('attribution');
if (credit) {
  dom.attribution.textContent = credit;
  dom.attribution.hidden = false;
}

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

// In place of the map: what was tried, what came back, what to do.
function showFailure(failure) {
  const text = describeFailure({ ...failure, mapGiven });
  byId('failure-title').textContent = text.title;
  byId('failure-detail').textContent = text.detail;
  byId('failure-cause').textContent = text.cause;
  dom.failure.hidden = false;
  // What went wrong is in the panel's reports: it opens.
  foldPanel(false);
  dom.status.dataset.state = 'failed';
  dom.status.textContent = 'The map cannot be shown.';
}

const queue = new FetchQueue({ maxInFlight: 6 });
// The most tiles of each tree kept with their pixels: some four full
// screens of 1920 × 1080 at one tile pixel per screen pixel.
const MAX_TILES = 512;
const domParser = new DOMParser();
let view;
try {
  view = new GlobeView(dom.view);
} catch (e) {
  reporter.problem(location.href, `WebGL is not available: ${e.message}`);
  showFailure({ url: location.href, status: 0, message: 'This browser cannot draw the map (no WebGL)' });
  throw e;
}
const camera = view.view;

const stats = {
  started: performance.now(),
  firstCompleteMs: null,
  passes: 0,
  complete: false,
  meshesBuilt: 0,
  drawnLevels: [],
  // Where the passes' time goes: selecting, building meshes, drawing.
  selectMs: 0,
  buildMs: 0,
  renderMs: 0,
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
let treesReady = false; // the service, geometry and roots have been read, the view placed
let releaseAfterMs = Number(params.get('releaseAfterMs')) || 8000;
let pointer = null; // last pointer position over the canvas, CSS pixels
let viewChosen = false; // moved by hand or by a script before the opening view was placed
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

function makeTree(kind, rootUrl, prefix = '') {
  return new TileTree({
    kind,
    rootUrl,
    prefix,
    queue,
    reporter,
    domParser,
    decode: (node, doc) => (kind === 'texture' ? makeTextureResource(doc) : makeHeightResource(doc)),
    dispose: (resource) => { if (resource.texture) disposeTextureResource(resource); },
    onChange: markDirty,
  });
}

// The range at which `extent` (a world rect) fills most of the view, and
// the largest range worth having: the whole globe, or the whole flat map.
function wholeRange(mode) {
  const tanHalf = Math.tan(FIELD_OF_VIEW * Math.PI / 360);
  const aspect = camera.width / camera.height;
  if (mode === 'globe') {
    const half = Math.atan(tanHalf * Math.min(1, aspect)) * 0.9;
    return 1 / Math.sin(half) - 1;
  }
  return Math.max(Math.PI / (2 * tanHalf), 2 * Math.PI / (2 * tanHalf * aspect)) / 0.95;
}

function fittedView(extent, mode) {
  if (!extent) return { mode, lon: 0, lat: 0, range: wholeRange(mode), tilt: 0 };
  const centre = worldToLonLat(extent.x + extent.w / 2, extent.y + extent.h / 2);
  const tanHalf = Math.tan(FIELD_OF_VIEW * Math.PI / 360);
  const aspect = camera.width / camera.height;
  const across = extent.w * 2 * Math.PI * (mode === 'globe' ? Math.cos(centre.lat * Math.PI / 180) : 1);
  const down = extent.h * Math.PI;
  const range = Math.max(down / (2 * tanHalf), across / (2 * tanHalf * aspect)) / 0.85;
  return { mode, lon: centre.lon, lat: centre.lat, range: Math.min(range, wholeRange(mode)), tilt: 0 };
}

// Whether the height field has samples anywhere: a root without pixels
// and without children is an empty store.
function heightFieldState(tree) {
  if (!tree) return 'absent';
  const root = tree.root;
  if (root.state === 'failed') return 'unreadable';
  if (root.info && (root.info.sizex === 0 || root.info.sizey === 0) && !root.hasChildren) return 'empty';
  return 'present';
}

async function start() {
  let service;
  try {
    const got = await fetchDocument('service', serviceUrl, null);
    service = readServiceDocument(got.bytes, domParser);
  } catch (e) {
    reporter.problem(serviceUrl, e.message);
    throw Object.assign(e, { url: serviceUrl });
  }
  for (const w of service.warnings) reporter.note(serviceUrl, w);
  const title = mapTitle(service.name);
  dom.title.textContent = title;
  document.title = `${title} · tileview`;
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
    throw Object.assign(e, { url: e.url || geometryUrl });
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
  const texture = roots.texture ? makeTree('texture', roots.texture.url) : null;
  const heights = roots.heightfield ? makeTree('heightfield', roots.heightfield.url) : null;
  if (texture) adoptRoot(texture, roots.texture.bytes);
  if (heights) adoptRoot(heights, roots.heightfield.bytes);
  showHeightFieldState(heightFieldState(heights));

  // The opening view: the one the fragment names, else the data's extent;
  // but a view chosen while the documents were on their way stays.
  const named = parseView(location.hash);
  if (viewChosen) {
    // nothing to place
  } else if (named) {
    showNamedView(named);
  } else {
    const extent = texture ? await findExtent(texture) : null;
    if (!viewChosen) view.setView(fittedView(extent, camera.mode));
  }
  dom.mode.value = camera.mode;
  textureTree = texture;
  heightTree = heights;
  treesReady = true;
  markDirty();
}

// A view from the fragment, with its exaggeration where it names one.
function showNamedView(named) {
  view.setView(named);
  dom.mode.value = camera.mode;
  if (named.exaggeration !== undefined) {
    dom.exaggeration.value = named.exaggeration;
    applyExaggeration();
  }
}

// The map's own title: the name in its service description, unless that
// is the one tilepublish gives every map; then the published directory's
// name (or the server's, for a map at its root).
const GENERIC_NAME = 'satellite map';
function mapTitle(name) {
  if (name && name.trim() && name.trim() !== GENERIC_NAME) return name.trim();
  const parts = new URL(serviceDir).pathname.split('/').filter(Boolean);
  return parts.length ? decodeURIComponent(parts[parts.length - 1]) : new URL(serviceDir).host || GENERIC_NAME;
}

// The base map (?base=): only its texture tree is used, drawn under the
// map; it is read like the map (with the same fallback for addresses that
// do not answer). A base that cannot be read is reported; the map stays.
const baseGiven = params.get('base');
let baseTree = null;
async function openBase() {
  const address = new URL(baseGiven, location.href);
  const url = /\.sxml$/.test(address.pathname) ? address.href : new URL('service.sxml', address).href;
  let at = url;
  try {
    const service = readServiceDocument((await fetchDocument('base/service', url, null)).bytes, domParser);
    at = new URL(service.geometryAddress, url).href;
    const got = await fetchDocument('base/geometry', at, besideName(service.geometryAddress, url, 1));
    at = got.url;
    const geometry = readGeometryDocument(got.bytes, domParser);
    if (!geometry.textureAddress) throw new Error('the base map has no texture tree');
    at = new URL(geometry.textureAddress, got.url).href;
    const root = await fetchDocument('base/texture:0', at, besideName(geometry.textureAddress, got.url, 2));
    const tree = makeTree('texture', root.url, 'base/');
    adoptRoot(tree, root.bytes);
    baseTree = tree;
    dom.opacityControl.hidden = false;
    applyOpacity();
    markDirty();
  } catch (e) {
    reporter.problem(e.url || at, `base map: ${e.message}`);
  }
}

function applyOpacity() {
  dom.opacityValue.textContent = `${dom.opacity.value}%`;
  view.setBase(Boolean(baseTree), Number(dom.opacity.value) / 100);
  markDirty();
}
dom.opacity.addEventListener('input', applyOpacity);
if (params.has('opacity')) dom.opacity.value = params.get('opacity');

function adoptRoot(tree, bytes) {
  if (bytes) tree.readDocument(tree.root, bytes);
  else tree.root.state = 'failed';
}

function showHeightFieldState(state) {
  const notes = {
    absent: 'This map has no height field; the Height control has nothing to raise.',
    unreadable: 'The height field cannot be read (see Reports); the Height control has nothing to raise.',
    empty: 'The height field of this map is empty; the Height control has nothing to raise.',
  };
  const note = notes[state];
  dom.exaggeration.disabled = Boolean(note);
  dom.heightNote.hidden = !note;
  dom.heightNote.textContent = note || '';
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
  parts.push(`level ${stats.drawnLevels.length - 1} shown (deepest loaded ${deepest})`);
  return parts.join(' · ');
}

// The readouts under the map: the position under the pointer, the scale.
function updateReadouts() {
  const degreesPerPixel = camera.range / camera.pixelsPerRadian() * 180 / Math.PI;
  const here = pointer && camera.pick(pointer.x, pointer.y);
  if (here) {
    dom.cursor.textContent = formatPosition(here.lon, here.lat, degreesPerPixel);
    dom.cursor.dataset.lon = String(here.lon);
    dom.cursor.dataset.lat = String(here.lat);
  } else {
    dom.cursor.textContent = '';
    delete dom.cursor.dataset.lon;
    delete dom.cursor.dataset.lat;
  }
  // Ground length of a stretch of screen near the bar, then the longest
  // round length that fits in 120 pixels.
  const probe = 100;
  let metresPerPixel = 0;
  for (const y of [camera.height - 24, camera.height / 2]) {
    const a = camera.pick(16, y);
    const b = camera.pick(16 + probe, y);
    if (a && b) {
      metresPerPixel = surfaceDistance(a.lon, a.lat, b.lon, b.lat) * EARTH_RADIUS_METRES / probe;
      break;
    }
  }
  const length = roundLength(metresPerPixel * 120);
  dom.scale.hidden = !(length > 0);
  if (length > 0) {
    dom.scaleBar.style.width = `${(length / metresPerPixel).toFixed(1)}px`;
    dom.scaleLabel.textContent = formatLength(length);
    dom.scale.dataset.metres = String(length);
    dom.scale.dataset.pixels = String(length / metresPerPixel);
  }
}

// The fragment follows the view, a moment after it stops moving, without
// adding an entry to the history for every step.
let writtenHash = null;
let hashTimer = null;
function updateHash() {
  const hash = formatView({
    ...camera.state,
    exaggeration: dom.exaggeration.disabled ? undefined : view.exaggeration,
  });
  if (hash === writtenHash) return;
  clearTimeout(hashTimer);
  hashTimer = setTimeout(() => {
    writtenHash = hash;
    history.replaceState(null, '', hash);
  }, 250);
}
window.addEventListener('hashchange', () => {
  const named = parseView(location.hash);
  if (!named || location.hash === writtenHash) return;
  writtenHash = location.hash;
  showNamedView(named);
  markDirty();
});

// Drawing is what costs most (all of it, with software WebGL): while tiles
// arrive, the selection runs as often as they do, so that the next ones are
// asked for at once, but the view is drawn at most every DRAW_EVERY_MS;
// a view that moves, or one that has become complete, is drawn at once.
// A draw's cost shows as the gap to the next frame; while loading, drawing
// takes no more than a third of the time.
const DRAW_EVERY_MS = 250;
let latest = null; // the latest selection pass not yet drawn
let lastDrawn = -Infinity;
let drawCostMs = 0;
let justDrew = false;

function frame(time) {
  if (stats.firstCompleteMs === null && stats.lastFrame !== null) {
    stats.longestFrameGapMs = Math.max(stats.longestFrameGapMs, time - stats.lastFrame);
  }
  stats.lastFrame = time;
  const now = performance.now();
  if (justDrew) {
    drawCostMs = now - lastDrawn;
    justDrew = false;
  }
  if (navigation.animate(now)) view.changed = true;
  if (heldBack && !navigation.animating && now - movedByHandAt >= REST_MS) {
    heldBack = false;
    dirty = true;
  }
  const moved = view.changed;
  if (moved) {
    view.changed = false;
    dirty = true;
  }
  if (dirty) {
    dirty = false;
    latest = selectionPass(now);
  }
  if (!latest) return;
  const loaded = latest.complete && queue.pending === 0 &&
    [textureTree, heightTree, baseTree].every((tree) => !tree || tree.decoding === 0) &&
    treesReady && !(baseGiven && !baseOpened);
  if (!moved && !loaded && now - lastDrawn < Math.max(DRAW_EVERY_MS, 3 * drawCostMs)) return;
  draw(latest, loaded && !navigation.animating, now);
  latest = null;
  lastDrawn = performance.now();
  justDrew = true;
}

// The view is at rest once it has not moved by hand (or by an animation
// of its own) for REST_MS: wheel notches, key presses and drags come in
// bursts, and the views between them are passed through, not looked at.
const REST_MS = 200;
let movedByHandAt = -Infinity;
let heldBack = false; // a pass asked for nothing while the view moved
function resting(now) {
  const rest = !navigation.animating && now - movedByHandAt >= REST_MS;
  if (!rest) heldBack = true;
  return rest;
}

function selectionPass(now) {
  stats.passes++;
  view.beginPass();
  const selection = selectPatches({
    texture: textureTree,
    heightfield: heightTree,
    measure: (rect, level, height) => view.measure(rect, level, height),
    pass: stats.passes,
    now,
    // While the view moves by hand or glides, nothing new is asked for:
    // where it comes to rest decides what is fetched.
    fetch: resting(now),
  });
  if (baseTree) {
    const under = selectPatches({
      texture: baseTree,
      heightfield: heightTree,
      measure: (rect, level, height) => view.measure(rect, level, height),
      pass: stats.passes,
      now,
      fetch: resting(now),
    });
    selection.basePatches = under.patches;
    selection.complete = selection.complete && under.complete;
    baseTree.dropUnwanted(stats.passes, now);
  }
  if (textureTree) textureTree.dropUnwanted(stats.passes, now);
  if (heightTree) heightTree.dropUnwanted(stats.passes, now);
  stats.selectMs += performance.now() - now;
  return selection;
}

function draw({ patches, basePatches }, settled, now) {
  const building = performance.now();
  if (basePatches) stats.meshesBuilt += view.showPatches(basePatches, true);
  stats.meshesBuilt += view.showPatches(patches);
  const drawing = performance.now();
  stats.buildMs += drawing - building;
  view.render();
  stats.renderMs += performance.now() - drawing;
  const drawn = [];
  deepestInView = null;
  for (const patch of patches) {
    if (!patch.texture || !patch.visible) continue;
    drawn[patch.texture.level] = (drawn[patch.texture.level] || 0) + 1;
    if (!deepestInView || patch.texture.level > deepestInView.node.level) {
      deepestInView = { node: patch.texture, lat: worldToLonLat(0, patch.rect.y + patch.rect.h / 2).lat };
    }
  }
  stats.drawnLevels = Array.from(drawn, (v) => v || 0);
  updateReadouts();
  updateCompass();
  if (measured.length) drawMeasure();
  if (treesReady) updateHash();
  stats.complete = settled;
  if (settled && stats.firstCompleteMs === null) stats.firstCompleteMs = now;
  if (!failed) {
    dom.status.dataset.state = settled ? 'complete' : 'loading';
    dom.status.textContent = (settled ? 'Complete: ' : 'Loading: ') + statusText();
  }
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
  if (textureTree) count += textureTree.collect(stats.passes, before, 2, MAX_TILES);
  if (heightTree) count += heightTree.collect(stats.passes, before, 2, MAX_TILES);
  if (baseTree) count += baseTree.collect(stats.passes, before, 2, MAX_TILES);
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
    selectMs: Math.round(stats.selectMs),
    buildMs: Math.round(stats.buildMs),
    renderMs: Math.round(stats.renderMs),
    textures: count(textureTree, (n) => n.resourceState === 'ready'),
    heights: count(heightTree, (n) => n.resourceState === 'ready'),
    textureLevels: levels(textureTree),
    heightLevels: levels(heightTree),
    drawnLevels: stats.drawnLevels,
    released: (textureTree ? textureTree.released : 0) + (heightTree ? heightTree.released : 0),
    gpuTextures: view.renderer.info.memory.textures,
    gpuGeometries: view.renderer.info.memory.geometries,
    problems: problems.map((p) => ({ ...p, name: shortName(p.url) })),
    view: camera.state,
    altitude: camera.altitude(),
    mode: camera.mode,
  };
}

// The closest range at which a texture tile's pixels are drawn four
// screen pixels wide (in the direction they are wider on the ground): two
// levels past that tile.
function rangeForTile(node, lat) {
  const across = (node.info && node.info.sizex) || 256;
  const down = (node.info && node.info.sizey) || 256;
  const squeeze = camera.mode === 'globe' ? Math.cos(lat * Math.PI / 180) : 1;
  const pixel = Math.max(node.rect.h * Math.PI / down, node.rect.w * 2 * Math.PI * squeeze / across);
  return pixel * camera.pixelsPerRadian() / 4;
}

// The closest range zooming in may reach near (lon, lat): two levels past
// the deepest tile known there or drawn anywhere in the view (so the
// surroundings of a small deep region can be zoomed into as far as the
// region itself). Tiles below a tile are not known until it has been
// read, so the limit moves deeper as the view loads.
let deepestInView = null; // { node, lat }, from the latest selection pass
function minRange(lon, lat) {
  if (!textureTree) return 0;
  const { x, y } = lonLatToWorld(lon, lat);
  const inside = (r) => x >= r.x && x <= r.x + r.w && y >= r.y && y <= r.y + r.h;
  let node = textureTree.root;
  for (;;) {
    const next = [...node.children.values()].find((child) => inside(child.rect));
    if (!next) break;
    node = next;
  }
  const here = rangeForTile(node, lat);
  return deepestInView ? Math.min(here, rangeForTile(deepestInView.node, deepestInView.lat)) : here;
}

const navigation = new Navigation(view.canvas, camera, {
  minRange,
  onChange: () => {
    viewChosen = true;
    view.changed = true;
    movedByHandAt = performance.now();
  },
});
view.canvas.addEventListener('pointermove', (e) => {
  const box = view.canvas.getBoundingClientRect();
  pointer = { x: e.clientX - box.left, y: e.clientY - box.top };
  markDirty();
});
view.canvas.addEventListener('pointerleave', () => {
  pointer = null;
  markDirty();
});

// Controls.
function setMode(mode) {
  view.setView({ mode });
  dom.mode.value = camera.mode;
  markDirty();
}
dom.mode.addEventListener('change', () => setMode(dom.mode.value));
function applyExaggeration() {
  view.setExaggeration(dom.exaggeration.value);
  dom.exaggerationValue.textContent = `×${view.exaggeration}`;
  markDirty();
}
dom.exaggeration.addEventListener('input', applyExaggeration);
if (params.get('mode') === 'flat') setMode('flat');
if (params.has('exaggeration')) dom.exaggeration.value = params.get('exaggeration');
applyExaggeration();

if (document.fullscreenEnabled) {
  dom.fullscreen.addEventListener('click', () => {
    if (document.fullscreenElement) document.exitFullscreen();
    else document.documentElement.requestFullscreen().catch(() => {});
  });
  document.addEventListener('fullscreenchange', () => {
    dom.fullscreen.textContent = document.fullscreenElement ? 'Leave full screen' : 'Full screen';
  });
} else {
  dom.fullscreen.hidden = true;
}

// The panel folds to its title line; on a narrow screen it opens folded.
function foldPanel(folded) {
  dom.panel.classList.toggle('folded', folded);
  dom.panelToggle.setAttribute('aria-expanded', String(!folded));
  dom.panelToggle.textContent = folded ? '▾' : '▴';
  dom.panelToggle.title = folded ? 'Unfold the panel' : 'Fold the panel';
}
dom.panelToggle.addEventListener('click', () => foldPanel(!dom.panel.classList.contains('folded')));
foldPanel(window.innerWidth < 600);

// Zoom buttons and the compass (its needle shows where north is; a click
// turns north up again).
dom.zoomIn.addEventListener('click', () => navigation.zoomSmoothly(camera.width / 2, camera.height / 2, 0.5));
dom.zoomOut.addEventListener('click', () => navigation.zoomSmoothly(camera.width / 2, camera.height / 2, 2));
dom.compass.addEventListener('click', () => navigation.turnSmoothly(0));
function updateCompass() {
  dom.compassNeedle.style.transform = `rotate(${-camera.heading}deg)`;
  dom.compass.dataset.heading = String(camera.heading);
}

// Going to a place: a name from the gazetteer, or coordinates.
for (const [name, country] of PLACES) {
  const option = document.createElement('option');
  option.value = `${name}, ${country}`;
  dom.places.appendChild(option);
}
const PLACE_RANGE = 30000 / EARTH_RADIUS_METRES; // a city and its surroundings
function goTo(text) {
  const at = parseCoordinates(text);
  const place = at ? null : findPlace(text);
  const target = at || place;
  dom.gotoNote.hidden = false;
  if (!target) {
    dom.gotoNote.textContent = `"${text}" is neither a place this page knows nor a latitude, longitude.`;
    return null;
  }
  dom.gotoNote.textContent = place
    ? `${place.name}, ${place.country}: ${formatPosition(place.lon, place.lat, 0.01)}`
    : formatPosition(at.lon, at.lat, 0.0001);
  navigation.stop();
  viewChosen = true;
  view.setView({ lon: target.lon, lat: target.lat, range: place ? Math.min(camera.range, PLACE_RANGE) : camera.range });
  markDirty();
  return { lon: target.lon, lat: target.lat };
}
dom.goto.addEventListener('submit', (e) => {
  e.preventDefault();
  goTo(dom.gotoInput.value);
});

// Measuring: clicks on the map add points; the length of the line through
// them is measured along great circles.
const measured = [];
function setMeasuring(on) {
  dom.measure.setAttribute('aria-pressed', String(on));
  measured.length = 0;
  dom.measureResult.hidden = !on;
  dom.measureResult.textContent = on ? 'Click points on the map.' : '';
  dom.measureResult.dataset.metres = '0';
  drawMeasure();
}
dom.measure.addEventListener('click', () => setMeasuring(dom.measure.getAttribute('aria-pressed') !== 'true'));
let pressedAt = null;
view.canvas.addEventListener('pointerdown', (e) => { pressedAt = { x: e.clientX, y: e.clientY }; });
view.canvas.addEventListener('click', (e) => {
  if (dom.measure.getAttribute('aria-pressed') !== 'true' || !pressedAt) return;
  if (Math.hypot(e.clientX - pressedAt.x, e.clientY - pressedAt.y) > 4) return; // a drag
  const box = view.canvas.getBoundingClientRect();
  const p = camera.pick(e.clientX - box.left, e.clientY - box.top);
  if (!p) return;
  measured.push({ lon: p.lon, lat: p.lat });
  let radians = 0;
  for (let i = 1; i < measured.length; i++) {
    radians += surfaceDistance(measured[i - 1].lon, measured[i - 1].lat, measured[i].lon, measured[i].lat);
  }
  const metres = radians * EARTH_RADIUS_METRES;
  dom.measureResult.dataset.metres = String(metres);
  dom.measureResult.textContent = measured.length < 2 ? 'Click the next point.'
    : `${formatDistance(metres)} along ${measured.length - 1} great-circle ${measured.length > 2 ? 'legs' : 'leg'}`;
  drawMeasure();
});
function formatDistance(metres) {
  return metres >= 10000 ? `${(metres / 1000).toFixed(1)} km` : metres >= 1000 ? `${(metres / 1000).toFixed(2)} km`
    : `${metres.toFixed(1)} m`;
}
// The measured line on the screen, each leg along its great circle.
function drawMeasure() {
  const points = [];
  const dots = [];
  const toVector = (p) => {
    const lat = p.lat * Math.PI / 180;
    const lon = p.lon * Math.PI / 180;
    return [Math.cos(lat) * Math.cos(lon), Math.cos(lat) * Math.sin(lon), Math.sin(lat)];
  };
  for (let i = 0; i < measured.length; i++) {
    const at = camera.project(measured[i].lon, measured[i].lat);
    if (at) dots.push(at);
    if (i === 0) continue;
    const a = toVector(measured[i - 1]);
    const b = toVector(measured[i]);
    for (let k = 0; k <= 32; k++) {
      const t = k / 32;
      const v = a.map((x, j) => x * (1 - t) + b[j] * t);
      const n = Math.hypot(...v) || 1;
      const lat = Math.asin(v[2] / n) * 180 / Math.PI;
      const lon = Math.atan2(v[1], v[0]) * 180 / Math.PI;
      const q = camera.project(lon, lat);
      if (q) points.push(`${q.x.toFixed(1)},${q.y.toFixed(1)}`);
    }
  }
  dom.measureLine.setAttribute('points', points.join(' '));
  dom.measurePoints.replaceChildren(...dots.map((d) => {
    const c = document.createElementNS('http://www.w3.org/2000/svg', 'circle');
    c.setAttribute('cx', d.x.toFixed(1));
    c.setAttribute('cy', d.y.toFixed(1));
    c.setAttribute('r', '4');
    return c;
  }));
}
window.addEventListener('keydown', (e) => {
  if (e.key === 'Escape' && dom.measure.getAttribute('aria-pressed') === 'true') setMeasuring(false);
});

let baseOpened = false;
if (baseGiven) openBase().finally(() => { baseOpened = true; markDirty(); });

const ready = start().then(
  () => true,
  (e) => {
    failed = true;
    showFailure({ url: e.url || serviceUrl, status: e.status, message: e.message });
    return false;
  });

view.renderer.setAnimationLoop(frame);

// For scripts and tests: the view's state and a few handles on it.
// Screen positions are the page's CSS pixels (clientX, clientY).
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
  // range: from the camera to (lon, lat), globe radii; tilt: degrees.
  lookAt(lon, lat, range, tilt = 0) {
    viewChosen = true;
    view.setView({ lon, lat, range, tilt });
    markDirty();
  },
  setMode,
  setExaggeration(value) { dom.exaggeration.value = value; applyExaggeration(); },
  // heading: degrees clockwise from north of the screen's top.
  setHeading(heading) { navigation.stop(); viewChosen = true; view.setView({ heading }); markDirty(); },
  goTo,
  project(lon, lat) {
    const p = camera.project(lon, lat);
    if (!p) return null;
    const box = view.canvas.getBoundingClientRect();
    return { x: box.left + p.x, y: box.top + p.y };
  },
  pick(x, y) {
    const box = view.canvas.getBoundingClientRect();
    const p = camera.pick(x - box.left, y - box.top);
    return p && { lon: p.lon, lat: p.lat };
  },
  minRange: (lon, lat) => minRange(lon, lat),
  navigation,
  collect(ageMs = 0) { return collect(ageMs); },
  set releaseAfterMs(ms) { releaseAfterMs = ms; },
};
