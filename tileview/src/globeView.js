// Drawing of the selected patches with three.js: a globe of radius 1 (or a
// flat map), one mesh per patch, textures made from texture tiles and the
// surface raised by height field tiles.

import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import { globePosition, flatPosition, lonLatToWorld, EARTH_RADIUS_METRES } from './geo.js';
import { rgbToRgba, heightSamples, sampleHeight } from './tilePixels.js';

const MIN_ALTITUDE = 2e-5; // globe radii above the surface
const MAX_ALTITUDE = 10;

function clamp(v, lo, hi) {
  return Math.min(Math.max(v, lo), hi);
}

async function decodeBitmap(bytes, type) {
  const blob = new Blob([bytes], { type: type === 'PNG' ? 'image/png' : 'image/jpeg' });
  try {
    return await createImageBitmap(blob, { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
  } catch (e) {
    throw new Error(`the ${type} stream does not decode`);
  }
}

// Texture tile attachment → { texture, material }.
export async function makeTextureResource(doc) {
  let texture;
  if (doc.type === 'RAW') {
    const rgba = rgbToRgba(doc.attachment, doc.sizex, doc.sizey);
    texture = new THREE.DataTexture(rgba, doc.sizex, doc.sizey, THREE.RGBAFormat, THREE.UnsignedByteType);
    texture.generateMipmaps = true;
  } else {
    const bitmap = await decodeBitmap(doc.attachment, doc.type);
    texture = new THREE.Texture(bitmap);
    texture.flipY = false;
    texture.userData.bitmap = bitmap;
  }
  // Row 0 (the tile's north edge) at v = 0 for both kinds.
  texture.flipY = false;
  texture.colorSpace = THREE.SRGBColorSpace;
  texture.wrapS = texture.wrapT = THREE.ClampToEdgeWrapping;
  texture.magFilter = THREE.LinearFilter;
  texture.minFilter = THREE.LinearMipmapLinearFilter;
  texture.needsUpdate = true;
  // Both sides: skirts face either way.
  const material = new THREE.MeshBasicMaterial({ map: texture, vertexColors: true, side: THREE.DoubleSide });
  return { texture, material };
}

export function disposeTextureResource(resource) {
  resource.material.dispose();
  resource.texture.dispose();
  if (resource.texture.userData.bitmap) resource.texture.userData.bitmap.close();
}

// Height field tile attachment → { samples (Uint16Array), width, height }.
export async function makeHeightResource(doc) {
  if (doc.type === 'RAW') {
    return { samples: heightSamples(doc.attachment, doc.sizex, doc.sizey), width: doc.sizex, height: doc.sizey };
  }
  // Images decode to 8 bits per channel; the grey level is spread over the
  // 16-bit range.
  const bitmap = await decodeBitmap(doc.attachment, doc.type);
  const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
  const context = canvas.getContext('2d');
  context.drawImage(bitmap, 0, 0);
  const rgba = context.getImageData(0, 0, bitmap.width, bitmap.height).data;
  const samples = new Uint16Array(bitmap.width * bitmap.height);
  for (let i = 0; i < samples.length; i++) samples[i] = rgba[i * 4] * 257;
  bitmap.close();
  return { samples, width: canvas.width, height: canvas.height };
}

export class GlobeView {
  constructor(container) {
    this.container = container;
    this.renderer = new THREE.WebGLRenderer({ antialias: true });
    this.renderer.setPixelRatio(window.devicePixelRatio || 1);
    this.renderer.setClearColor(0x0b1020, 1);
    container.appendChild(this.renderer.domElement);
    this.canvas = this.renderer.domElement;

    // Scratch objects for positions and measure().
    this.frustum = new THREE.Frustum();
    this.viewProjection = new THREE.Matrix4();
    this.scratch = new Float64Array(3);
    this.point = new THREE.Vector3();
    this.box = new THREE.Box3();

    this.scene = new THREE.Scene();
    this.camera = new THREE.PerspectiveCamera(45, 1, 0.01, 100);
    this.controls = new OrbitControls(this.camera, this.canvas);
    this.controls.enableDamping = true;
    this.controls.dampingFactor = 0.15;
    this.controls.enableZoom = false; // zoom by altitude, see onWheel
    this.untextured = new THREE.MeshBasicMaterial({ color: 0x3a4458, vertexColors: true, side: THREE.DoubleSide });

    this.mode = 'globe';
    this.exaggeration = 10;
    this.meshes = new Map(); // patch key → mesh
    this.geometryVersion = 0;
    this.changed = true;
    this.controls.addEventListener('change', () => { this.changed = true; });
    this.canvas.addEventListener('wheel', (e) => this.onWheel(e), { passive: false });
    this.listenForPinch();
    new ResizeObserver(() => this.resize()).observe(container);
    this.resize();
    this.setMode('globe');

  }

  resize() {
    const width = Math.max(1, this.container.clientWidth);
    const height = Math.max(1, this.container.clientHeight);
    this.renderer.setSize(width, height, false);
    this.camera.aspect = width / height;
    this.camera.updateProjectionMatrix();
    this.changed = true;
  }

  // Largest lift of the surface in globe radii at the present exaggeration.
  get maxLift() {
    return this.exaggeration * 65535 / EARTH_RADIUS_METRES;
  }

  altitude() {
    if (this.mode === 'globe') return this.camera.position.length() - 1;
    return this.camera.position.z;
  }

  setAltitude(altitude) {
    altitude = clamp(altitude, MIN_ALTITUDE, MAX_ALTITUDE);
    if (this.mode === 'globe') {
      this.camera.position.setLength(1 + altitude);
    } else {
      this.camera.position.z = altitude;
    }
    this.adjustToAltitude();
  }

  adjustToAltitude() {
    const altitude = this.altitude();
    const lift = this.mode === 'globe' ? this.maxLift : 0;
    this.camera.near = clamp(altitude * 0.3, 1e-6, 0.5);
    this.camera.far = this.mode === 'globe' ? altitude + 2.5 + lift : altitude + 1 + this.maxLift;
    this.camera.updateProjectionMatrix();
    this.controls.rotateSpeed = clamp(altitude * 0.5, 1e-5, 1);
    this.controls.panSpeed = 1;
    this.changed = true;
  }

  onWheel(event) {
    event.preventDefault();
    const lines = event.deltaMode === 1 ? 33 : event.deltaMode === 2 ? 400 : 1;
    const factor = Math.exp(clamp(event.deltaY * lines, -400, 400) * 0.0015);
    this.setAltitude(this.altitude() * factor);
    this.controls.update();
  }

  // Two fingers apart or together zoom like the wheel; one finger turns
  // (OrbitControls).
  listenForPinch() {
    const touches = new Map();
    let spread = 0;
    const distance = () => {
      const [a, b] = [...touches.values()];
      return Math.hypot(a.x - b.x, a.y - b.y);
    };
    this.controls.touches = { ONE: THREE.TOUCH.ROTATE, TWO: THREE.TOUCH.ROTATE };
    this.canvas.addEventListener('pointerdown', (e) => {
      if (e.pointerType !== 'touch') return;
      touches.set(e.pointerId, { x: e.clientX, y: e.clientY });
      if (touches.size === 2) spread = distance();
    });
    this.canvas.addEventListener('pointermove', (e) => {
      if (!touches.has(e.pointerId)) return;
      touches.set(e.pointerId, { x: e.clientX, y: e.clientY });
      if (touches.size !== 2) return;
      const now = distance();
      if (spread > 0 && now > 0) this.setAltitude(this.altitude() * spread / now);
      spread = now;
    });
    const lift = (e) => {
      touches.delete(e.pointerId);
      spread = 0;
    };
    this.canvas.addEventListener('pointerup', lift);
    this.canvas.addEventListener('pointercancel', lift);
  }

  setMode(mode) {
    this.mode = mode === 'flat' ? 'flat' : 'globe';
    this.geometryVersion++;
    const c = this.controls;
    if (this.mode === 'globe') {
      c.enableRotate = true;
      c.enablePan = false;
      c.minDistance = 1 + MIN_ALTITUDE;
      c.maxDistance = 1 + MAX_ALTITUDE;
      c.mouseButtons = { LEFT: THREE.MOUSE.ROTATE, MIDDLE: THREE.MOUSE.DOLLY, RIGHT: THREE.MOUSE.ROTATE };
      this.lookAt(0, 20, 2);
    } else {
      c.enableRotate = false;
      c.enablePan = true;
      c.screenSpacePanning = true;
      c.minDistance = MIN_ALTITUDE;
      c.maxDistance = MAX_ALTITUDE;
      c.mouseButtons = { LEFT: THREE.MOUSE.PAN, MIDDLE: THREE.MOUSE.DOLLY, RIGHT: THREE.MOUSE.PAN };
      this.lookAt(0, 0, 4);
    }
  }

  setExaggeration(value) {
    this.exaggeration = clamp(Number(value) || 0, 0, 1000);
    this.geometryVersion++;
    this.adjustToAltitude();
  }

  // Puts the camera `altitude` globe radii above (lon, lat), looking down.
  lookAt(lon, lat, altitude) {
    const { x, y } = lonLatToWorld(lon, lat);
    if (this.mode === 'globe') {
      globePosition(x, y, 0, this.scratch, 0);
      this.controls.target.set(0, 0, 0);
      this.camera.up.set(0, 1, 0);
      this.camera.position.set(this.scratch[0], this.scratch[1], this.scratch[2]);
      this.camera.position.multiplyScalar(1 + clamp(altitude, MIN_ALTITUDE, MAX_ALTITUDE));
    } else {
      flatPosition(x, y, 0, this.scratch, 0);
      this.controls.target.set(this.scratch[0], this.scratch[1], 0);
      this.camera.up.set(0, 1, 0);
      this.camera.position.set(this.scratch[0], this.scratch[1], clamp(altitude, MIN_ALTITUDE, MAX_ALTITUDE));
    }
    this.camera.lookAt(this.controls.target);
    this.adjustToAltitude();
    this.controls.update();
    this.changed = true;
  }

  position(x, y, lift, out, offset) {
    if (this.mode === 'globe') globePosition(x, y, lift, out, offset);
    else flatPosition(x, y, lift, out, offset);
  }

  // Screen position (CSS pixels from the canvas's top left) of a world
  // point on the surface, or null when it is out of view or behind the globe.
  project(x, y) {
    this.position(x, y, 0, this.scratch, 0);
    const p = this.point.set(this.scratch[0], this.scratch[1], this.scratch[2]);
    if (this.mode === 'globe' && p.dot(this.camera.position) <= 1) return null;
    p.project(this.camera);
    if (Math.abs(p.x) > 1 || Math.abs(p.y) > 1 || p.z > 1) return null;
    const width = this.canvas.clientWidth;
    const height = this.canvas.clientHeight;
    return { x: (p.x + 1) / 2 * width, y: (1 - p.y) / 2 * height };
  }

  beginPass() {
    this.camera.updateMatrixWorld();
    this.viewProjection.multiplyMatrices(this.camera.projectionMatrix, this.camera.matrixWorldInverse);
    this.frustum.setFromProjectionMatrix(this.viewProjection);
    this.pixelWidth = this.canvas.width;
    this.pixelHeight = this.canvas.height;
    // The surface point under the camera, in world units.
    const c = this.camera.position;
    if (this.mode === 'globe') {
      const r = c.length();
      const lat = Math.asin(clamp(c.y / r, -1, 1)) * 180 / Math.PI;
      const lon = Math.atan2(c.x, c.z) * 180 / Math.PI;
      this.below = lonLatToWorld(lon, lat);
    } else {
      this.below = { x: c.x / (2 * Math.PI) + 0.5, y: 0.5 - c.y / Math.PI };
    }
  }

  // See selectPatches: visibility and on-screen extent of a world rect.
  measure(rect, level) {
    const n = level <= 1 ? 8 : level <= 3 ? 4 : 2;
    const globe = this.mode === 'globe';
    const cam = this.camera.position;
    const m = this.viewProjection.elements;
    const xs = new Float64Array((n + 1) * (n + 1));
    const ys = new Float64Array((n + 1) * (n + 1));
    const ok = new Uint8Array((n + 1) * (n + 1)); // 1 in front of camera, 2 also facing it
    const box = this.box.makeEmpty();
    const s = this.scratch;
    let anyFacing = false;
    for (let j = 0; j <= n; j++) {
      for (let i = 0; i <= n; i++) {
        const k = j * (n + 1) + i;
        this.position(rect.x + rect.w * i / n, rect.y + rect.h * j / n, 0, s, 0);
        box.expandByPoint(this.point.set(s[0], s[1], s[2]));
        const cw = m[3] * s[0] + m[7] * s[1] + m[11] * s[2] + m[15];
        if (cw <= 1e-9) continue;
        const facing = !globe || (s[0] * cam.x + s[1] * cam.y + s[2] * cam.z) > 1 - 1e-9;
        xs[k] = ((m[0] * s[0] + m[4] * s[1] + m[8] * s[2] + m[12]) / cw + 1) / 2 * this.pixelWidth;
        ys[k] = (1 - (m[1] * s[0] + m[5] * s[1] + m[9] * s[2] + m[13]) / cw) / 2 * this.pixelHeight;
        ok[k] = facing ? 2 : 1;
        anyFacing = anyFacing || facing;
      }
    }
    // The surface bulges beyond the chords between sample points, and
    // height fields raise it.
    const step = Math.max(rect.w * 2 * Math.PI, rect.h * Math.PI) / n;
    const bulge = globe ? 1 - Math.cos(Math.min(step, Math.PI) / 2) : 0;
    box.expandByScalar(bulge + this.maxLift + 1e-9);
    const below = this.below;
    const containsBelow = below.x >= rect.x && below.x <= rect.x + rect.w &&
      below.y >= rect.y && below.y <= rect.y + rect.h;
    const visible = this.frustum.intersectsBox(box) && (anyFacing || containsBelow);
    let sizeX = 0;
    let sizeY = 0;
    if (visible) {
      const segment = (a, b) =>
        (ok[a] && ok[b] && (ok[a] === 2 || ok[b] === 2)) ? Math.hypot(xs[a] - xs[b], ys[a] - ys[b]) : 0;
      for (let j = 0; j <= n; j++) {
        let rowX = 0;
        let colY = 0;
        for (let i = 0; i < n; i++) {
          rowX += segment(j * (n + 1) + i, j * (n + 1) + i + 1);
          colY += segment(i * (n + 1) + j, (i + 1) * (n + 1) + j);
        }
        sizeX = Math.max(sizeX, rowX);
        sizeY = Math.max(sizeY, colY);
      }
    }
    return { visible, sizeX, sizeY };
  }

  // Makes the scene hold exactly the given patches.
  showPatches(patches) {
    const wanted = new Set();
    let built = 0;
    for (const patch of patches) {
      const key = `${patch.rect.x},${patch.rect.y},${patch.rect.w}|${patch.texture ? patch.texture.key : '-'}` +
        `|${patch.height ? patch.height.key : '-'}|${this.geometryVersion}`;
      wanted.add(key);
      let mesh = this.meshes.get(key);
      if (!mesh) {
        const material = patch.texture ? patch.texture.resource.material : this.untextured;
        mesh = new THREE.Mesh(this.buildGeometry(patch), material);
        mesh.frustumCulled = false;
        this.meshes.set(key, mesh);
        this.scene.add(mesh);
        built++;
      }
    }
    for (const [key, mesh] of this.meshes) {
      if (!wanted.has(key)) {
        this.scene.remove(mesh);
        mesh.geometry.dispose();
        this.meshes.delete(key);
      }
    }
    return built;
  }

  buildGeometry(patch) {
    const { rect, level, texture, height } = patch;
    let segments = this.mode === 'globe' ? clamp(Math.ceil(64 / 2 ** level), 4, 64) : 2;
    let heights = null;
    if (height && this.exaggeration > 0) {
      heights = height.resource;
      const across = heights.width * rect.w / height.rect.w;
      segments = clamp(Math.ceil(across), segments, 32);
    }
    const count = (segments + 1) * (segments + 1);
    // Raised patches get skirts: each edge continued down to just below the
    // ground, hiding the cracks where a neighbour has other samples.
    const skirted = count + (heights ? 4 * (segments + 1) : 0);
    const positions = new Float32Array(skirted * 3);
    const uvs = new Float32Array(skirted * 2);
    const lifts = new Float64Array(count);
    const tr = texture ? texture.rect : rect;
    const s = this.scratch;
    const scale = this.exaggeration / EARTH_RADIUS_METRES;
    for (let j = 0; j <= segments; j++) {
      const y = rect.y + rect.h * j / segments;
      for (let i = 0; i <= segments; i++) {
        const x = rect.x + rect.w * i / segments;
        const k = j * (segments + 1) + i;
        if (heights) {
          const hr = height.rect;
          lifts[k] = scale * sampleHeight(heights.samples, heights.width, heights.height,
            (x - hr.x) / hr.w * heights.width, (y - hr.y) / hr.h * heights.height);
        }
        this.position(x, y, lifts[k], s, 0);
        positions[k * 3] = s[0];
        positions[k * 3 + 1] = s[1];
        positions[k * 3 + 2] = s[2];
        uvs[k * 2] = (x - tr.x) / tr.w;
        uvs[k * 2 + 1] = (y - tr.y) / tr.h;
      }
    }
    const colours = new Float32Array(skirted * 3).fill(1);
    if (heights) this.shadeRelief(rect, segments, lifts, colours);
    const row = segments + 1;
    const edges = [(t) => t, (t) => segments * row + t, (t) => t * row, (t) => t * row + segments];
    if (heights) {
      let v = count;
      for (const edge of edges) {
        for (let t = 0; t <= segments; t++, v++) {
          const k = edge(t);
          const x = rect.x + rect.w * (k % row) / segments;
          const y = rect.y + rect.h * Math.floor(k / row) / segments;
          this.position(x, y, -1e-6, s, 0);
          positions.set([s[0], s[1], s[2]], v * 3);
          uvs.set([uvs[k * 2], uvs[k * 2 + 1]], v * 2);
          colours.set([colours[k * 3], colours[k * 3 + 1], colours[k * 3 + 2]], v * 3);
        }
      }
    }
    const indices = new (skirted > 65535 ? Uint32Array : Uint16Array)(
      segments * segments * 6 + (heights ? 4 * segments * 6 : 0));
    let at = 0;
    for (let j = 0; j < segments; j++) {
      for (let i = 0; i < segments; i++) {
        const a = j * row + i;
        const b = a + row;
        indices[at++] = a; indices[at++] = b; indices[at++] = a + 1;
        indices[at++] = a + 1; indices[at++] = b; indices[at++] = b + 1;
      }
    }
    if (heights) {
      edges.forEach((edge, e) => {
        const base = count + e * row;
        for (let t = 0; t < segments; t++) {
          indices[at++] = edge(t); indices[at++] = base + t; indices[at++] = edge(t + 1);
          indices[at++] = edge(t + 1); indices[at++] = base + t; indices[at++] = base + t + 1;
        }
      });
    }
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(positions, 3));
    geometry.setAttribute('uv', new THREE.BufferAttribute(uvs, 2));
    geometry.setAttribute('color', new THREE.BufferAttribute(colours, 3));
    geometry.setIndex(new THREE.BufferAttribute(indices, 1));
    return geometry;
  }

  // Darkens slopes that face away from a light in the north-west, so that
  // relief shows from above too. colours: 1 where the ground is level.
  shadeRelief(rect, segments, lifts, colours) {
    const row = segments + 1;
    const light = [-0.6, 0.6, 0.53]; // east, north, up; unit length
    for (let j = 0; j <= segments; j++) {
      const y = rect.y + rect.h * j / segments;
      const lat = (90 - 180 * y) * Math.PI / 180;
      // Ground distance, in globe radii, between neighbouring vertices.
      const stepEast = Math.max(rect.w / segments * 2 * Math.PI * (this.mode === 'globe' ? Math.cos(lat) : 1), 1e-12);
      const stepSouth = rect.h / segments * Math.PI;
      for (let i = 0; i <= segments; i++) {
        const k = j * row + i;
        const west = lifts[j * row + Math.max(i - 1, 0)];
        const east = lifts[j * row + Math.min(i + 1, segments)];
        const north = lifts[Math.max(j - 1, 0) * row + i];
        const south = lifts[Math.min(j + 1, segments) * row + i];
        const dEast = (east - west) / (stepEast * ((i > 0) + (i < segments)));
        const dNorth = (north - south) / (stepSouth * ((j > 0) + (j < segments)));
        const length = Math.hypot(dEast, dNorth, 1);
        const lit = (-dEast * light[0] - dNorth * light[1] + light[2]) / length / light[2];
        const shade = clamp(lit, 0.35, 1);
        colours[k * 3] = colours[k * 3 + 1] = colours[k * 3 + 2] = shade;
      }
    }
  }

  render() {
    this.renderer.render(this.scene, this.camera);
  }

  get meshCount() {
    return this.meshes.size;
  }
}
