// Where the camera is: a target point on the surface (longitude, latitude),
// the range from the camera to it in globe radii, a tilt away from looking
// straight down and a heading (the compass direction the top of the screen
// faces, degrees clockwise from north; tilted, the camera stands on the
// other side of the target). Places a three.js camera for the globe or the
// flat map, and converts between screen positions and surface points.
//
// Screen positions are CSS pixels from the top left of the drawing area.

import * as THREE from 'three';
import { lonLatToWorld, worldToLonLat, globePosition, flatPosition } from './geo.js';

export const FIELD_OF_VIEW = 45; // vertical, degrees
export const MAX_TILT = 60;
const MAX_RANGE = 10;
const MIN_RANGE = 1e-8; // 6 cm: deeper than any tree this client will meet
const DEG = Math.PI / 180;

function clamp(v, lo, hi) {
  return Math.min(Math.max(v, lo), hi);
}

function wrapLon(lon) {
  return ((lon + 180) % 360 + 360) % 360 - 180;
}

export class ViewCamera {
  constructor() {
    this.camera = new THREE.PerspectiveCamera(FIELD_OF_VIEW, 1, 1e-6, 100);
    this.mode = 'globe';
    this.lon = 0;
    this.lat = 0;
    this.range = 2;
    this.tilt = 0;
    this.heading = 0;
    this.width = 1;
    this.height = 1;
    this.maxLift = 0; // highest the surface may be raised, globe radii
    this.drawnLift = 0; // highest the drawn surface is raised, globe radii
    this.scratch = new Float64Array(3);
    this.vector = new THREE.Vector3();
    this.direction = new THREE.Vector3();
    this.place();
  }

  setSize(width, height) {
    this.width = Math.max(1, width);
    this.height = Math.max(1, height);
    this.camera.aspect = this.width / this.height;
    this.place();
  }

  // The state as a plain record, and back; set() clamps every field.
  get state() {
    return { mode: this.mode, lon: this.lon, lat: this.lat, range: this.range, tilt: this.tilt, heading: this.heading };
  }

  set(state) {
    if (state.mode !== undefined) this.mode = state.mode === 'flat' ? 'flat' : 'globe';
    if (state.lon !== undefined) this.lon = state.lon;
    if (state.lat !== undefined) this.lat = state.lat;
    if (state.range !== undefined) this.range = state.range;
    if (state.tilt !== undefined) this.tilt = state.tilt;
    if (state.heading !== undefined) this.heading = state.heading;
    this.range = clamp(Number.isFinite(this.range) ? this.range : 2, MIN_RANGE, MAX_RANGE);
    this.tilt = clamp(Number.isFinite(this.tilt) ? this.tilt : 0, 0, MAX_TILT);
    this.heading = Number.isFinite(this.heading) ? ((this.heading % 360) + 360) % 360 : 0;
    this.lat = clamp(Number.isFinite(this.lat) ? this.lat : 0, -89.9, 89.9);
    this.lon = Number.isFinite(this.lon) ? this.lon : 0;
    this.lon = this.mode === 'globe' ? wrapLon(this.lon) : clamp(this.lon, -180, 180);
    this.place();
  }

  // Surface position of (lon, lat) in scene coordinates, into out.
  surfacePoint(lon, lat, out) {
    const { x, y } = lonLatToWorld(lon, lat);
    if (this.mode === 'globe') globePosition(x, y, 0, this.scratch, 0);
    else flatPosition(x, y, 0, this.scratch, 0);
    return out.set(this.scratch[0], this.scratch[1], this.scratch[2]);
  }

  place() {
    const target = this.surfacePoint(this.lon, this.lat, new THREE.Vector3());
    const l = this.lon * DEG;
    const p = this.lat * DEG;
    // Local frame at the target: up (outward normal) and north.
    const up = this.mode === 'globe' ? target.clone() : new THREE.Vector3(0, 0, 1);
    const north = this.mode === 'globe'
      ? new THREE.Vector3(-Math.sin(p) * Math.sin(l), Math.cos(p), -Math.sin(p) * Math.cos(l))
      : new THREE.Vector3(0, 1, 0);
    const east = this.mode === 'globe' ? new THREE.Vector3(Math.cos(l), 0, -Math.sin(l)) : new THREE.Vector3(1, 0, 0);
    const h = this.heading * DEG;
    const forward = north.clone().multiplyScalar(Math.cos(h)).addScaledVector(east, Math.sin(h));
    const t = this.tilt * DEG;
    const back = up.clone().multiplyScalar(Math.cos(t)).addScaledVector(forward, -Math.sin(t));
    const camera = this.camera;
    camera.position.copy(target).addScaledVector(back, this.range);
    camera.up.copy(forward).multiplyScalar(Math.cos(t)).addScaledVector(up, Math.sin(t));
    camera.lookAt(target);
    const height = this.altitude();
    // A quarter of the way down to the highest ground drawn: raised ground
    // as high as the camera lies at depth 0 when looking down, and a near
    // plane a quarter of the way to the unraised surface would cut it away
    // (at ×40 the top of a 3000 m mountain from 120 km). No nearer than a
    // two-hundredth of the altitude, for the depth buffer's sake.
    camera.near = clamp(0.25 * Math.max(height - this.drawnLift, height * 0.02), 1e-9, 0.5);
    if (this.mode === 'globe') {
      // Nothing beyond the horizon (of the raised surface too) is drawn.
      const r = camera.position.length();
      camera.far = Math.sqrt(Math.max(r * r - 1, 0)) + Math.sqrt((1 + this.maxLift) ** 2 - 1) + 1e-6;
    } else {
      let far = 0;
      for (const [x, y] of [[-Math.PI, -Math.PI / 2], [Math.PI, -Math.PI / 2], [-Math.PI, Math.PI / 2], [Math.PI, Math.PI / 2]]) {
        far = Math.max(far, Math.hypot(camera.position.x - x, camera.position.y - y, camera.position.z));
      }
      camera.far = far + this.maxLift + 1e-6;
    }
    camera.far = Math.max(camera.far, camera.near * 2);
    camera.updateProjectionMatrix();
    camera.updateMatrixWorld();
  }

  // Height of the camera above the unraised surface, globe radii.
  altitude() {
    const c = this.camera.position;
    return this.mode === 'globe' ? c.length() - 1 : c.z;
  }

  // Device-independent factor: a length L at distance D from the camera is
  // drawn about L / D × pixelsPerRadian() CSS pixels long.
  pixelsPerRadian() {
    return this.height / (2 * Math.tan(FIELD_OF_VIEW * DEG / 2));
  }

  // Screen position of (lon, lat) without clipping: { x, y, front } where
  // front says the point is before the camera and, on the globe, on the
  // near side.
  projectRaw(lon, lat) {
    const p = this.surfacePoint(lon, lat, this.vector);
    const c = this.camera.position;
    let front = p.clone().sub(c).dot(this.camera.getWorldDirection(this.direction)) > 0;
    if (this.mode === 'globe' && p.dot(c) <= 1) front = false;
    p.project(this.camera);
    return { x: (p.x + 1) / 2 * this.width, y: (1 - p.y) / 2 * this.height, front };
  }

  // Screen position of (lon, lat), or null when it is hidden or off screen.
  project(lon, lat) {
    const s = this.projectRaw(lon, lat);
    if (!s.front || s.x < 0 || s.y < 0 || s.x > this.width || s.y > this.height) return null;
    return { x: s.x, y: s.y };
  }

  // The surface point under screen position (sx, sy): { lon, lat, distance }
  // or null where the ray passes beside the globe or the flat map.
  pick(sx, sy) {
    const c = this.camera.position;
    const d = this.direction.set(sx / this.width * 2 - 1, 1 - sy / this.height * 2, 0.5)
      .unproject(this.camera).sub(c).normalize();
    let t;
    if (this.mode === 'globe') {
      // |c + t d| = 1: the nearer root.
      const b = c.dot(d);
      const disc = b * b - (c.lengthSq() - 1);
      if (disc < 0) return null;
      t = -b - Math.sqrt(disc);
    } else {
      if (d.z >= 0) return null;
      t = -c.z / d.z;
    }
    if (!(t > 0)) return null;
    const q = this.vector.copy(c).addScaledVector(d, t);
    let x;
    let y;
    if (this.mode === 'globe') {
      const lat = Math.asin(clamp(q.y, -1, 1)) / DEG;
      const lon = Math.atan2(q.x, q.z) / DEG;
      return { lon, lat, distance: t };
    }
    x = q.x / (2 * Math.PI) + 0.5;
    y = 0.5 - q.y / Math.PI;
    if (x < 0 || x > 1 || y < 0 || y > 1) return null;
    return { ...worldToLonLat(x, y), distance: t };
  }

  // Moves the target so that surface point (lon, lat) is drawn at screen
  // position (sx, sy), range and tilt unchanged: Newton's method on the
  // point's screen position as a function of the target, with a numerical
  // Jacobian. Returns whether it got there within a tenth of a pixel; if
  // not, the nearest position found is kept only when it is nearer.
  anchor(lon, lat, sx, sy) {
    const start = { lon: this.lon, lat: this.lat };
    const errorAt = () => {
      const s = this.projectRaw(lon, lat);
      return s.front ? { dx: sx - s.x, dy: sy - s.y, s } : null;
    };
    let e = errorAt();
    if (!e) return false;
    const startError = Math.hypot(e.dx, e.dy);
    // A step of about one pixel on the ground, in degrees.
    const h = Math.max(this.range / this.pixelsPerRadian() / DEG, 1e-9);
    for (let i = 0; i < 12 && Math.hypot(e.dx, e.dy) > 0.1; i++) {
      const base = { lon: this.lon, lat: this.lat };
      this.set({ lon: base.lon + h });
      const a = this.projectRaw(lon, lat);
      this.set({ lon: base.lon, lat: base.lat + h });
      const b = this.projectRaw(lon, lat);
      this.set(base);
      const j11 = (a.x - e.s.x) / h, j21 = (a.y - e.s.y) / h;
      const j12 = (b.x - e.s.x) / h, j22 = (b.y - e.s.y) / h;
      const det = j11 * j22 - j12 * j21;
      if (!Number.isFinite(det) || Math.abs(det) < 1e-12) break;
      let dLon = (e.dx * j22 - e.dy * j12) / det;
      let dLat = (j11 * e.dy - j21 * e.dx) / det;
      // Far from the answer the linear model misleads: go at most a
      // quarter of the view per step.
      const limit = this.mode === 'globe' ? Math.min(30, this.range * 15) : this.range * 15;
      const step = Math.hypot(dLon, dLat);
      if (step > limit) {
        dLon *= limit / step;
        dLat *= limit / step;
      }
      this.set({ lon: base.lon + dLon, lat: base.lat + dLat });
      const next = errorAt();
      if (!next) {
        this.set(base);
        break;
      }
      e = next;
    }
    const finalError = e ? Math.hypot(e.dx, e.dy) : Infinity;
    if (finalError > startError) this.set(start);
    return finalError <= 0.1;
  }
}
