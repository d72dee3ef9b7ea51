// Mouse, touch and keyboard control of a ViewCamera, the way map users
// expect it: the ground follows the pointer (the point grabbed stays under
// it) and glides on when let go moving, the wheel, a double click and two
// spreading fingers zoom toward the point under them (the wheel and the
// zoom buttons smoothly), arrows move the view and + and − zoom at its
// centre. The right button, or Ctrl with the left, tilts (up and down) and
// turns (sideways).

// A wheel notch (100 pixels of travel) zooms 1.5×.
const WHEEL_RATE = Math.log(1.5) / 100; // e^(rate × pixels of wheel travel) per event
const ZOOM_MS = 250; // how long an animated zoom takes
const TILT_PER_PIXEL = 0.25; // degrees
const TURN_PER_PIXEL = 0.3; // degrees
// A drag let go faster than this glides on, slowing with this time constant.
// A glide goes at most GLIDE_MAX_SPEED × GLIDE_DECAY_MS (300 pixels) on.
const GLIDE_MIN_SPEED = 0.3; // pixels per millisecond
const GLIDE_MAX_SPEED = 1.2;
const GLIDE_DECAY_MS = 250;
const GLIDE_STOP_SPEED = 0.02;
const DEG = Math.PI / 180;

export class Navigation {
  // element: receives pointer events; view: ViewCamera; minRange(lon, lat):
  // the closest range zooming in may reach near that point; onChange():
  // the view moved; onPointer(point|null): the surface point under the
  // pointer ({ lon, lat }), or null when it is over no map.
  constructor(element, view, { minRange = () => 0, onChange = () => {}, onPointer = () => {} } = {}) {
    this.element = element;
    this.view = view;
    this.minRange = minRange;
    this.onChange = onChange;
    this.onPointer = onPointer;
    this.pointers = new Map(); // pointerId → { x, y }
    this.gesture = null;
    this.zoom = null; // an animated zoom under way
    this.glide = null; // a drag gliding on
    this.turn = null; // an animated turn
    this.track = []; // the latest pointer positions of a drag, { t, x, y }
    element.addEventListener('pointerdown', (e) => this.down(e));
    element.addEventListener('pointermove', (e) => this.move(e));
    element.addEventListener('pointerup', (e) => this.up(e));
    element.addEventListener('pointercancel', (e) => this.up(e));
    element.addEventListener('pointerleave', (e) => { if (!this.pointers.size) this.onPointer(null); });
    element.addEventListener('wheel', (e) => this.wheel(e), { passive: false });
    element.addEventListener('dblclick', (e) => {
      e.preventDefault();
      const p = this.local(e);
      this.zoomAt(p.x, p.y, e.shiftKey ? 2 : 0.5);
    });
    element.addEventListener('contextmenu', (e) => e.preventDefault());
    window.addEventListener('keydown', (e) => this.key(e));
  }

  get animating() {
    return Boolean(this.zoom || this.glide || this.turn);
  }

  stop() {
    this.zoom = null;
    this.glide = null;
    this.turn = null;
  }

  // Advances an animated zoom or a glide to time now (ms); returns whether
  // the view moved.
  animate(now) {
    const v = this.view;
    let moved = false;
    const z = this.zoom;
    if (z) {
      const t = Math.min(1, (now - z.start) / ZOOM_MS);
      const eased = 1 - (1 - t) ** 3;
      v.set({ range: z.from * (z.to / z.from) ** eased });
      if (z.grab) v.anchor(z.grab.lon, z.grab.lat, z.sx, z.sy);
      if (t >= 1) this.zoom = null;
      moved = true;
    }
    const turn = this.turn;
    if (turn) {
      const t = Math.min(1, (now - turn.start) / ZOOM_MS);
      v.set({ heading: turn.from + (turn.to - turn.from) * (1 - (1 - t) ** 3) });
      if (t >= 1) this.turn = null;
      moved = true;
    }
    const g = this.glide;
    if (g) {
      const dt = Math.min(now - g.last, 100);
      g.last = now;
      const keep = Math.exp(-dt / GLIDE_DECAY_MS);
      g.vx *= keep;
      g.vy *= keep;
      if (Math.hypot(g.vx, g.vy) < GLIDE_STOP_SPEED) {
        this.glide = null;
      } else {
        v.anchor(v.lon, v.lat, v.width / 2 + g.vx * dt, v.height / 2 + g.vy * dt);
      }
      moved = true;
    }
    if (moved) this.onChange();
    return moved;
  }

  // The range zooming by factor from the present one reaches near (lon,
  // lat): in, no closer than minRange there, but never pushed out of a
  // closer view.
  limitedRange(from, factor, lon, lat) {
    let range = from * factor;
    if (factor < 1) range = Math.max(range, Math.min(from, this.minRange(lon, lat)));
    return range;
  }

  // Zooms by factor toward the point under (sx, sy) over ZOOM_MS; a zoom
  // asked for while one is under way goes on from where that one goes.
  zoomSmoothly(sx, sy, factor, now = performance.now()) {
    const v = this.view;
    this.glide = null;
    const p = v.pick(sx, sy);
    const from = v.range;
    const goal = this.zoom ? this.zoom.to : from;
    const to = this.limitedRange(goal, factor, p ? p.lon : v.lon, p ? p.lat : v.lat);
    this.zoom = { from, to, start: now, grab: p, sx, sy };
    this.onChange();
  }

  local(e) {
    const box = this.element.getBoundingClientRect();
    return { x: e.clientX - box.left, y: e.clientY - box.top };
  }

  // Zooms by factor (below 1: in) keeping the point under (sx, sy) there.
  // Zooming in stops at minRange near that point, but never pushes out a
  // view that is already closer.
  zoomAt(sx, sy, factor) {
    const v = this.view;
    const p = v.pick(sx, sy);
    this.stop();
    v.set({ range: this.limitedRange(v.range, factor, p ? p.lon : v.lon, p ? p.lat : v.lat) });
    if (p) v.anchor(p.lon, p.lat, sx, sy);
    this.onChange();
  }

  // Moves the view by (dx, dy) screen pixels: the ground at the centre
  // goes the other way.
  panBy(dx, dy) {
    const v = this.view;
    v.anchor(v.lon, v.lat, v.width / 2 - dx, v.height / 2 - dy);
    this.onChange();
  }

  tiltBy(degrees) {
    this.view.set({ tilt: this.view.tilt + degrees });
    this.onChange();
  }

  // Turns to heading over ZOOM_MS, the shorter way round.
  turnSmoothly(heading, now = performance.now()) {
    const from = this.view.heading;
    const to = from + ((((heading - from) % 360) + 540) % 360 - 180);
    this.zoom = null;
    this.glide = null;
    this.turn = { from, to, start: now };
    this.onChange();
  }

  turnTo(heading) {
    this.view.set({ heading });
    this.onChange();
  }

  // Where the ground cannot be grabbed (beside the globe), the view turns
  // by the pointer's travel at about the speed of the ground at the centre.
  turnBy(dx, dy) {
    const v = this.view;
    const degreesPerPixel = v.range / v.pixelsPerRadian() / DEG;
    // Screen right and up, in east and north, for the heading.
    const h = v.heading * DEG;
    const east = -dx * Math.cos(h) + dy * Math.sin(h);
    const north = dx * Math.sin(h) + dy * Math.cos(h);
    v.set({ lon: v.lon + east * degreesPerPixel, lat: v.lat + north * degreesPerPixel });
    this.onChange();
  }

  startGesture() {
    const points = [...this.pointers.values()];
    if (points.length === 1) {
      const [p] = points;
      const tilting = p.button === 2 || p.ctrlKey;
      this.gesture = { kind: tilting ? 'tilt' : 'drag', grab: tilting ? null : this.view.pick(p.x, p.y), x: p.x, y: p.y };
    } else if (points.length === 2) {
      const [a, b] = points;
      const mid = { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
      this.gesture = { kind: 'pinch', spread: Math.hypot(a.x - b.x, a.y - b.y), grab: this.view.pick(mid.x, mid.y) };
    } else {
      this.gesture = null;
    }
  }

  down(e) {
    if (this.pointers.size >= 2) return;
    this.stop();
    const p = this.local(e);
    this.track = [{ t: e.timeStamp, x: p.x, y: p.y }];
    this.pointers.set(e.pointerId, { ...p, button: e.button, ctrlKey: e.ctrlKey });
    try {
      this.element.setPointerCapture(e.pointerId);
    } catch (error) {
      // Synthetic pointers cannot always be captured; moves still arrive.
    }
    this.startGesture();
  }

  move(e) {
    const p = this.local(e);
    const pointer = this.pointers.get(e.pointerId);
    if (!pointer) {
      if (this.pointers.size === 0) this.onPointer(this.view.pick(p.x, p.y));
      return;
    }
    pointer.x = p.x;
    pointer.y = p.y;
    const g = this.gesture;
    if (!g) return;
    const v = this.view;
    if (g.kind === 'drag') {
      this.track.push({ t: e.timeStamp, x: p.x, y: p.y });
      while (this.track.length > 2 && e.timeStamp - this.track[0].t > 80) this.track.shift();
      if (g.grab) v.anchor(g.grab.lon, g.grab.lat, p.x, p.y);
      else this.turnBy(p.x - g.x, p.y - g.y);
      g.x = p.x;
      g.y = p.y;
      this.onChange();
      this.onPointer(v.pick(p.x, p.y));
    } else if (g.kind === 'tilt') {
      this.view.set({ heading: this.view.heading - (p.x - g.x) * TURN_PER_PIXEL });
      this.tiltBy((g.y - p.y) * TILT_PER_PIXEL);
      g.x = p.x;
      g.y = p.y;
    } else if (g.kind === 'pinch') {
      const [a, b] = [...this.pointers.values()];
      const spread = Math.hypot(a.x - b.x, a.y - b.y);
      const mid = { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
      if (spread > 0 && g.spread > 0) {
        const factor = g.spread / spread;
        let range = v.range * factor;
        if (factor < 1) {
          const floor = this.minRange(g.grab ? g.grab.lon : v.lon, g.grab ? g.grab.lat : v.lat);
          range = Math.max(range, Math.min(v.range, floor));
        }
        v.set({ range });
      }
      if (g.grab) v.anchor(g.grab.lon, g.grab.lat, mid.x, mid.y);
      g.spread = spread;
      this.onChange();
    }
  }

  up(e) {
    const was = this.gesture;
    if (!this.pointers.delete(e.pointerId)) return;
    // A drag let go while moving glides on.
    if (was && was.kind === 'drag' && this.pointers.size === 0 && this.track.length >= 2) {
      const first = this.track[0];
      const last = this.track[this.track.length - 1];
      const dt = last.t - first.t;
      const vx = (last.x - first.x) / dt;
      const vy = (last.y - first.y) / dt;
      if (dt > 0 && e.timeStamp - last.t < 60 && Math.hypot(vx, vy) > GLIDE_MIN_SPEED) {
        const slow = Math.min(1, GLIDE_MAX_SPEED / Math.hypot(vx, vy));
        this.glide = { vx: vx * slow, vy: vy * slow, last: performance.now() };
      }
    }
    this.track = [];
    // The finger left on the screen goes on dragging from where it is.
    this.startGesture();
  }

  wheel(e) {
    e.preventDefault();
    const lines = e.deltaMode === 1 ? 33 : e.deltaMode === 2 ? 400 : 1;
    const travel = Math.min(Math.max(e.deltaY * lines, -400), 400);
    const p = this.local(e);
    this.zoomSmoothly(p.x, p.y, Math.exp(travel * WHEEL_RATE));
  }

  key(e) {
    const target = e.target;
    if (target && /^(INPUT|SELECT|TEXTAREA|BUTTON)$/.test(target.tagName)) return;
    if (e.altKey || e.metaKey || e.ctrlKey) return;
    const v = this.view;
    const step = Math.min(v.width, v.height) / 5;
    const moves = {
      ArrowLeft: () => (e.shiftKey ? this.turnTo(v.heading + 15) : this.panBy(-step, 0)),
      ArrowRight: () => (e.shiftKey ? this.turnTo(v.heading - 15) : this.panBy(step, 0)),
      n: () => this.turnTo(0),
      ArrowUp: () => (e.shiftKey ? this.tiltBy(5) : this.panBy(0, -step)),
      ArrowDown: () => (e.shiftKey ? this.tiltBy(-5) : this.panBy(0, step)),
      '+': () => this.zoomAt(v.width / 2, v.height / 2, 0.5),
      '=': () => this.zoomAt(v.width / 2, v.height / 2, 0.5),
      '-': () => this.zoomAt(v.width / 2, v.height / 2, 2),
      _: () => this.zoomAt(v.width / 2, v.height / 2, 2),
    };
    const action = moves[e.key];
    if (!action) return;
    e.preventDefault();
    this.stop();
    action();
  }
}
