// Drawing of the selected patches with three.js: a globe of radius 1 (or a
// flat map), one mesh per patch, textures made from texture tiles and the
// surface raised by height field tiles.

import * as THREE from 'three';
import { globePosition, flatPosition, lonLatToWorld, nearestOnGlobeRect, EARTH_RADIUS_METRES } from './geo.js';
import { rgbToRgba, heightSamples, edgeSampler } from './tilePixels.js';
import { ViewCamera, FIELD_OF_VIEW } from './viewCamera.js';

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

function highest(samples) {
  let max = 0;
  for (let i = 0; i < samples.length; i++) if (samples[i] > max) max = samples[i];
  return max;
}

// Height field tile attachment → { samples (Uint16Array), width, height,
// max (the highest sample) }.
export async function makeHeightResource(doc) {
  if (doc.type === 'RAW') {
    const samples = heightSamples(doc.attachment, doc.sizex, doc.sizey);
    return { samples, width: doc.sizex, height: doc.sizey, max: highest(samples) };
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
  return { samples, width: canvas.width, height: canvas.height, max: highest(samples) };
}

const FLAT_UP = [0, 0, 1];

// Texels darker than about 3 % (sRGB 12 of 255; JPEG leaves black a
// little above 0) are not drawn.
function leaveOutBlack(shader) {
  shader.fragmentShader = shader.fragmentShader.replace('#include <map_fragment>',
    '#include <map_fragment>\n\tif ( max( diffuseColor.r, max( diffuseColor.g, diffuseColor.b ) ) < 0.0037 ) discard;');
}

// Whether WebGL is drawn by the CPU.
function softwareRenderer() {
  try {
    const gl = document.createElement('canvas').getContext('webgl2') ||
      document.createElement('canvas').getContext('webgl');
    if (!gl) return false;
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    const name = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER));
    const lose = gl.getExtension('WEBGL_lose_context');
    if (lose) lose.loseContext();
    return /swiftshader|llvmpipe|software/i.test(name);
  } catch (e) {
    return false;
  }
}

export class GlobeView {
  constructor(container) {
    this.container = container;
    // A software renderer (SwiftShader where there is no GPU) spends half
    // of its time on multisampling; it draws without.
    this.software = softwareRenderer();
    this.renderer = new THREE.WebGLRenderer({ antialias: !this.software });
    this.renderer.setPixelRatio(window.devicePixelRatio || 1);
    this.renderer.setClearColor(0x0b1020, 1);
    container.appendChild(this.renderer.domElement);
    this.canvas = this.renderer.domElement;

    this.view = new ViewCamera();
    this.camera = this.view.camera;
    // Scratch objects for measure().
    this.frustum = new THREE.Frustum();
    this.viewProjection = new THREE.Matrix4();
    this.scratch = new Float64Array(3);
    this.point = new THREE.Vector3();
    this.points = new Float64Array(9 * 9 * 3);

    this.scene = new THREE.Scene();
    this.untextured = new THREE.MeshBasicMaterial({ color: 0x3a4458, vertexColors: true, side: THREE.DoubleSide });

    this.exaggeration = 10;
    this.meshes = new Map(); // patch key → mesh
    this.baseScene = new THREE.Scene();
    this.baseMeshes = new Map();
    this.overBase = false;
    this.opacity = 1;
    this.geometryVersion = 0;
    this.changed = true;
    new ResizeObserver(() => this.resize()).observe(container);
    this.resize();
  }

  get mode() {
    return this.view.mode;
  }

  resize() {
    const width = Math.max(1, this.container.clientWidth);
    const height = Math.max(1, this.container.clientHeight);
    this.renderer.setSize(width, height, false);
    this.view.setSize(width, height);
    this.changed = true;
  }

  // Largest lift of the surface in globe radii at the present exaggeration.
  get maxLift() {
    return this.exaggeration * 65535 / EARTH_RADIUS_METRES;
  }

  // Changes any of mode, lon, lat, range, tilt (see ViewCamera).
  setView(state) {
    const before = this.view.mode;
    this.view.set(state);
    if (this.view.mode !== before) this.geometryVersion++;
    this.changed = true;
  }

  setExaggeration(value) {
    this.exaggeration = clamp(Number(value) || 0, 0, 1000);
    this.view.maxLift = this.exaggeration > 0 ? this.maxLift : 0;
    this.view.place();
    this.geometryVersion++;
    this.changed = true;
  }

  position(x, y, lift, out, offset) {
    if (this.mode === 'globe') globePosition(x, y, lift, out, offset);
    else flatPosition(x, y, lift, out, offset);
  }

  beginPass() {
    const camera = this.camera;
    camera.updateMatrixWorld();
    this.viewProjection.multiplyMatrices(camera.projectionMatrix, camera.matrixWorldInverse);
    this.frustum.setFromProjectionMatrix(this.viewProjection);
    // Device pixels per radian at the centre of the view.
    this.pixelScale = this.canvas.height / (2 * Math.tan(FIELD_OF_VIEW * Math.PI / 360));
    const c = camera.position;
    this.cameraRadius = c.length();
    this.below = {
      lon: Math.atan2(c.x, c.z) * 180 / Math.PI,
      lat: Math.asin(clamp(c.y / this.cameraRadius, -1, 1)) * 180 / Math.PI,
    };
    // Angle from the point below the camera to its horizon on the unraised
    // globe; raised ground reaches further (see measure).
    this.horizonAngle = Math.acos(clamp(1 / this.cameraRadius, -1, 1));
    this.target = lonLatToWorld(this.view.lon, this.view.lat);
  }

  // See selectPatches: visibility and on-screen extent of a world rect.
  //
  // The extent is the rect's size on the ground over its distance from the
  // camera at its nearest point, times the pixels per radian: the size a
  // piece of ground of that size would have if it faced the camera there.
  // Nothing on the screen is drawn larger, so a tile judged fine enough is;
  // and the tile under the camera, whatever its corners do, is judged by
  // the camera's height above it.
  //
  // Only the lift that the height tile drawn there (heightNode) can give is
  // allowed for: the highest of its samples, exaggerated. Allowing for the
  // highest any height field may hold (65535 m) made every tile within
  // hundreds of kilometres visible and near, and so fetched at full detail.
  measure(rect, level, heightNode = null) {
    const globe = this.mode === 'globe';
    const cam = this.camera.position;
    const lift = this.liftOf(heightNode, rect);
    const s = this.scratch;
    let distance;
    let cosLat = 1;
    let beyondHorizon = false;
    if (globe) {
      const near = nearestOnGlobeRect(rect, this.below.lon, this.below.lat);
      const w = lonLatToWorld(near.lon, near.lat);
      globePosition(w.x, w.y, 0, s, 0);
      distance = Math.hypot(s[0] - cam.x, s[1] - cam.y, s[2] - cam.z);
      const angle = Math.acos(clamp((s[0] * cam.x + s[1] * cam.y + s[2] * cam.z) / this.cameraRadius, -1, 1));
      beyondHorizon = angle > this.horizonAngle + (lift > 0 ? Math.acos(1 / (1 + lift)) : 0) + 1e-9;
      cosLat = Math.cos(near.lat * Math.PI / 180);
    } else {
      const x0 = (rect.x - 0.5) * 2 * Math.PI;
      const y1 = (0.5 - rect.y) * Math.PI;
      const nx = clamp(cam.x, x0, x0 + rect.w * 2 * Math.PI);
      const ny = clamp(cam.y, y1 - rect.h * Math.PI, y1);
      distance = Math.hypot(nx - cam.x, ny - cam.y, cam.z);
    }
    distance = Math.max(distance - lift, 1e-12);
    const t = this.target;
    const holdsTarget = t.x >= rect.x && t.x <= rect.x + rect.w && t.y >= rect.y && t.y <= rect.y + rect.h;
    let visible = holdsTarget;
    if (!visible && !beyondHorizon) {
      // Hidden when points over the rect all lie outside one plane of the
      // view's frustum by more than the surface can come back: the bulge
      // beyond the chords between them, and the lift. (A box around them
      // was tested before; a large curved tile's box reaches far into the
      // view from beside it, and such tiles were fetched unseen.)
      const n = level <= 1 ? 8 : level <= 3 ? 6 : 4;
      const step = Math.max(rect.w * 2 * Math.PI, rect.h * Math.PI) / n;
      const bulge = globe ? 1 - Math.cos(Math.min(step, Math.PI) / 2) : 0;
      const points = this.points;
      // Ground raised by the lift moves toward the inside of a plane by
      // the lift times the cosine between the plane's inward normal and the
      // ground's up, when that is positive (here, at the rect's centre, with
      // the angle across the rect allowed for); lifted, ground beside a
      // view looking down goes further out, not in.
      this.position(rect.x + rect.w / 2, rect.y + rect.h / 2, 0, s, 0);
      const up = globe ? s : FLAT_UP;
      let count = 0;
      for (let j = 0; j <= n; j++) {
        for (let i = 0; i <= n; i++, count++) {
          this.position(rect.x + rect.w * i / n, rect.y + rect.h * j / n, 0, points, count * 3);
        }
      }
      visible = true;
      for (const plane of this.frustum.planes) {
        const { x: a, y: b, z: c } = plane.normal;
        const d = plane.constant;
        const toward = Math.min(1, Math.max(0, a * up[0] + b * up[1] + c * up[2] + (globe ? step * n / 2 : 0)));
        const margin = bulge + lift * toward + 1e-9;
        let outside = true;
        for (let k = 0; k < count && outside; k++) {
          if (a * points[k * 3] + b * points[k * 3 + 1] + c * points[k * 3 + 2] + d >= -margin) outside = false;
        }
        if (outside) {
          visible = false;
          break;
        }
      }
    }
    if (!visible) return { visible, sizeX: 0, sizeY: 0 };
    return {
      visible,
      sizeX: rect.w * 2 * Math.PI * cosLat / distance * this.pixelScale,
      sizeY: rect.h * Math.PI / distance * this.pixelScale,
    };
  }

  // Highest the samples of height tile node raise the surface over world
  // rect, globe radii: the samples whose interpolation reaches into it.
  liftOf(node, rect) {
    if (!node || !(this.exaggeration > 0) || !node.resource) return 0;
    const { samples, width, height, max } = node.resource;
    const r = node.rect;
    const i0 = Math.max(Math.floor((rect.x - r.x) / r.w * width - 0.5), 0);
    const i1 = Math.min(Math.ceil((rect.x + rect.w - r.x) / r.w * width - 0.5), width - 1);
    const j0 = Math.max(Math.floor((rect.y - r.y) / r.h * height - 0.5), 0);
    const j1 = Math.min(Math.ceil((rect.y + rect.h - r.y) / r.h * height - 0.5), height - 1);
    let highest = 0;
    if (i1 < i0 || j1 < j0 || (i1 - i0 + 1) * (j1 - j0 + 1) >= samples.length) {
      highest = max;
    } else {
      for (let j = j0; j <= j1; j++) {
        for (let i = i0; i <= i1; i++) highest = Math.max(highest, samples[j * width + i]);
      }
    }
    return this.exaggeration * highest / EARTH_RADIUS_METRES;
  }

  // Makes the scene hold exactly the given patches: those of the map, or
  // with base true those of the base map drawn under it.
  showPatches(patches, base = false) {
    const scene = base ? this.baseScene : this.scene;
    const meshes = base ? this.baseMeshes : this.meshes;
    const wanted = new Set();
    let built = 0;
    const samplers = new Map(); // height node → its edgeSampler, this pass
    for (const patch of patches) {
      let sampler = null;
      if (patch.height && this.exaggeration > 0) {
        sampler = samplers.get(patch.height);
        if (!sampler) {
          const node = patch.height;
          sampler = edgeSampler(node.resource, (di, dj) => {
            const other = node.tree.neighbour(node, di, dj);
            return other && other.resource;
          });
          samplers.set(node, sampler);
        }
      }
      // A mesh is built again when a neighbour its edges follow arrives.
      const key = `${patch.rect.x},${patch.rect.y},${patch.rect.w}|${patch.texture ? patch.texture.key : '-'}` +
        `|${patch.height ? patch.height.key : '-'}|${sampler ? sampler.signature() : ''}|${this.geometryVersion}`;
      patch.sampler = sampler;
      // Over a base map, the map's untextured ground is not drawn: the
      // base shows there.
      if (!patch.texture && this.overBase && !base) continue;
      wanted.add(key);
      let mesh = meshes.get(key);
      if (!mesh) {
        const material = patch.texture ? patch.texture.resource.material : this.untextured;
        const geometry = this.buildGeometry(patch);
        mesh = new THREE.Mesh(geometry, material);
        mesh.position.fromArray(geometry.userData.origin);
        mesh.frustumCulled = false;
        meshes.set(key, mesh);
        scene.add(mesh);
        built++;
      }
      if (!base && patch.texture) this.layMaterial(mesh.material);
    }
    for (const [key, mesh] of meshes) {
      if (!wanted.has(key)) {
        scene.remove(mesh);
        mesh.geometry.dispose();
        meshes.delete(key);
      }
    }
    if (!base) {
      // The near plane allows for the highest ground drawn (its tiles'
      // highest samples).
      let highest = 0;
      for (const patch of patches) {
        if (patch.sampler) highest = Math.max(highest, patch.height.resource.max);
      }
      const lift = this.exaggeration * highest / EARTH_RADIUS_METRES;
      if (lift !== this.view.drawnLift) {
        this.view.drawnLift = lift;
        this.view.place();
      }
    }
    return built;
  }

  // A base map under the map, which is then drawn at `opacity` (0 to 1)
  // over it, its black (no data) left out.
  setBase(on, opacity = 1) {
    this.overBase = on;
    this.opacity = clamp(Number(opacity), 0, 1);
    for (const mesh of this.meshes.values()) if (mesh.material !== this.untextured) this.layMaterial(mesh.material);
    this.changed = true;
  }

  layMaterial(material) {
    const over = this.overBase;
    if (material.userData.overBase !== over) {
      material.userData.overBase = over;
      material.transparent = over;
      // Black is what a store holds where it has no data: left out, the
      // base shows through there.
      material.onBeforeCompile = over ? leaveOutBlack : () => {};
      material.customProgramCacheKey = () => (over ? 'leave-out-black' : '');
      material.needsUpdate = true;
    }
    material.opacity = over ? this.opacity : 1;
  }

  buildGeometry(patch) {
    const { rect, level, texture, height, sampler } = patch;
    let segments = this.mode === 'globe' ? clamp(Math.ceil(64 / 2 ** level), 4, 64) : 2;
    let heights = null;
    if (height && sampler) {
      heights = height.resource;
      const across = heights.width * rect.w / height.rect.w;
      segments = clamp(Math.ceil(across), segments, 32);
    }
    const count = (segments + 1) * (segments + 1);
    // Raised patches get skirts: each edge continued down, hiding the
    // cracks where a neighbour has other samples (one of another level).
    const skirted = count + (heights ? 4 * (segments + 1) : 0);
    const positions = new Float32Array(skirted * 3);
    const uvs = new Float32Array(skirted * 2);
    const lifts = new Float64Array(count);
    const tr = texture ? texture.rect : rect;
    const s = this.scratch;
    const scale = this.exaggeration / EARTH_RADIUS_METRES;
    // Vertices are stored relative to the patch's centre, which becomes the
    // mesh's position: single-precision coordinates near 1 would otherwise
    // step by about half a metre, visible when zoomed in close.
    this.position(rect.x + rect.w / 2, rect.y + rect.h / 2, 0, s, 0);
    const origin = [s[0], s[1], s[2]];
    for (let j = 0; j <= segments; j++) {
      const y = rect.y + rect.h * j / segments;
      for (let i = 0; i <= segments; i++) {
        const x = rect.x + rect.w * i / segments;
        const k = j * (segments + 1) + i;
        if (heights) {
          const hr = height.rect;
          lifts[k] = scale * sampler((x - hr.x) / hr.w, (y - hr.y) / hr.h);
        }
        this.position(x, y, lifts[k], s, 0);
        positions[k * 3] = s[0] - origin[0];
        positions[k * 3 + 1] = s[1] - origin[1];
        positions[k * 3 + 2] = s[2] - origin[2];
        uvs[k * 2] = (x - tr.x) / tr.w;
        uvs[k * 2 + 1] = (y - tr.y) / tr.h;
      }
    }
    const colours = new Float32Array(skirted * 3).fill(1);
    if (heights) this.shadeRelief(rect, segments, height, sampler, colours);
    const row = segments + 1;
    const edges = [(t) => t, (t) => segments * row + t, (t) => t * row, (t) => t * row + segments];
    if (heights) {
      // Where the edge runs inside the height tile, or along its border
      // with a neighbour of its level, the patch beside draws the same
      // ground, sampled no more than one step of ours away: the skirt hangs
      // twice the largest rise between neighbouring vertices. Down to the
      // ground it would draw walls kilometres high at large exaggerations
      // wherever a crack lets one be seen. Along a border with no such
      // neighbour (the ground beside may not be raised at all), it hangs
      // down to the ground.
      let rise = 0;
      for (let j = 0; j <= segments; j++) {
        for (let i = 0; i <= segments; i++) {
          const k = j * row + i;
          if (i < segments) rise = Math.max(rise, Math.abs(lifts[k + 1] - lifts[k]));
          if (j < segments) rise = Math.max(rise, Math.abs(lifts[k + row] - lifts[k]));
        }
      }
      const hr = height.rect;
      // edges: north, south, west, east
      const beside = [[0, -1, rect.y === hr.y], [0, 1, rect.y + rect.h === hr.y + hr.h],
        [-1, 0, rect.x === hr.x], [1, 0, rect.x + rect.w === hr.x + hr.w]];
      let v = count;
      for (const [e, edge] of edges.entries()) {
        const [di, dj, onBorder] = beside[e];
        const hang = onBorder && !sampler.has(di, dj) ? Infinity : 2 * rise + 1e-7;
        for (let t = 0; t <= segments; t++, v++) {
          const k = edge(t);
          const x = rect.x + rect.w * (k % row) / segments;
          const y = rect.y + rect.h * Math.floor(k / row) / segments;
          this.position(x, y, Math.max(lifts[k] - hang, -1e-6), s, 0);
          positions.set([s[0] - origin[0], s[1] - origin[1], s[2] - origin[2]], v * 3);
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
    geometry.userData.origin = origin;
    return geometry;
  }

  // Darkens slopes that face away from a light in the north-west, so that
  // relief shows from above too. colours: 1 where the ground is level. The
  // slope at a vertex is taken over two samples of the height tile either
  // side, through sampler (which reaches into the neighbouring tiles), not
  // over the patch's own vertices: patches meeting along an edge, whatever
  // their vertex spacing, then shade it alike instead of drawing a line.
  // (Over one sample, the steps of a model resampled finer than it was
  // made show as stripes.)
  shadeRelief(rect, segments, height, sampler, colours) {
    const row = segments + 1;
    const light = [-0.6, 0.6, 0.53]; // east, north, up; unit length
    const hr = height.rect;
    const dx = 2 * hr.w / height.resource.width;
    const dy = 2 * hr.h / height.resource.height;
    const scale = this.exaggeration / EARTH_RADIUS_METRES;
    const at = (x, y) => scale * sampler((x - hr.x) / hr.w, (y - hr.y) / hr.h);
    for (let j = 0; j <= segments; j++) {
      const y = rect.y + rect.h * j / segments;
      const lat = (90 - 180 * y) * Math.PI / 180;
      // Ground distance, in globe radii, of one sample either way.
      const stepEast = Math.max(2 * dx * 2 * Math.PI * (this.mode === 'globe' ? Math.cos(lat) : 1), 1e-12);
      const stepSouth = 2 * dy * Math.PI;
      for (let i = 0; i <= segments; i++) {
        const x = rect.x + rect.w * i / segments;
        const k = j * row + i;
        const dEast = (at(x + dx, y) - at(x - dx, y)) / stepEast;
        const dNorth = (at(x, y - dy) - at(x, y + dy)) / stepSouth;
        const length = Math.hypot(dEast, dNorth, 1);
        const lit = (-dEast * light[0] - dNorth * light[1] + light[2]) / length / light[2];
        const shade = clamp(lit, 0.35, 1);
        colours[k * 3] = colours[k * 3 + 1] = colours[k * 3 + 2] = shade;
      }
    }
  }

  render() {
    if (!this.overBase) {
      this.renderer.render(this.scene, this.camera);
      return;
    }
    // The base first; the map over it whatever their heights.
    const renderer = this.renderer;
    renderer.autoClear = false;
    renderer.clear();
    renderer.render(this.baseScene, this.camera);
    renderer.clearDepth();
    renderer.render(this.scene, this.camera);
    renderer.autoClear = true;
  }

  get meshCount() {
    return this.meshes.size;
  }
}
