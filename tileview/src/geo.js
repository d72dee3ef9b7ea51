// World geometry: the root tile covers the unit square; x runs west to east
// (longitude −180° to 180°), y north to south (latitude 90° to −90°).
// Positions are for a globe of radius 1 centred at the origin, y axis
// through the north pole, longitude 0 facing +z; or for a flat map in the
// z = 0 plane, x from −π to π and y from π/2 to −π/2.

export const EARTH_RADIUS_METRES = 6371000;

export function worldToLonLat(x, y) {
  return { lon: -180 + 360 * x, lat: 90 - 180 * y };
}

export function lonLatToWorld(lon, lat) {
  return { x: (lon + 180) / 360, y: (90 - lat) / 180 };
}

// Rectangle of the child in quadrant (qx, qy) of rect: qx 1 = right half
// (larger x), qy 1 = lower half (larger y, south).
export function childRect(rect, qx, qy) {
  const w = rect.w * 0.5;
  const h = rect.h * 0.5;
  return { x: rect.x + qx * w, y: rect.y + qy * h, w, h };
}

// Writes the position of world point (x, y) raised by `lift` (in globe
// radii) into out[offset..offset+2].
export function globePosition(x, y, lift, out, offset) {
  const lon = (-180 + 360 * x) * Math.PI / 180;
  const lat = (90 - 180 * y) * Math.PI / 180;
  const r = 1 + lift;
  const c = Math.cos(lat);
  out[offset] = r * c * Math.sin(lon);
  out[offset + 1] = r * Math.sin(lat);
  out[offset + 2] = r * c * Math.cos(lon);
}

export function flatPosition(x, y, lift, out, offset) {
  out[offset] = (x - 0.5) * 2 * Math.PI;
  out[offset + 1] = (0.5 - y) * Math.PI;
  out[offset + 2] = lift;
}
