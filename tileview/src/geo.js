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

const DEG = Math.PI / 180;

// The point of world rect nearest to the surface point (lon, lat) on the
// globe, as { lon, lat } in degrees. Along a parallel the distance to the
// point shrinks toward its meridian, so the nearest point lies on the
// rect's meridian nearest in longitude (the point's own when inside); along
// that meridian cos(distance) = A sin(φ) + B cos(φ), one hump peaking at
// φ = atan2(A, B), so clamping that latitude to the rect gives the answer.
export function nearestOnGlobeRect(rect, lon, lat) {
  const west = -180 + 360 * rect.x;
  const east = west + 360 * rect.w;
  const north = 90 - 180 * rect.y;
  const south = north - 180 * rect.h;
  let edge = lon;
  if (lon < west || lon > east) {
    // Longitudes wrap: compare the ways round to either meridian.
    const toWest = ((west - lon) % 360 + 360) % 360;
    const toEast = ((lon - east) % 360 + 360) % 360;
    edge = toWest <= toEast ? west : east;
  }
  const dLon = (edge - lon) * DEG;
  const best = Math.atan2(Math.sin(lat * DEG), Math.cos(lat * DEG) * Math.cos(dLon)) / DEG;
  return { lon: edge, lat: Math.min(Math.max(best, south), north) };
}

// Great-circle distance between two surface points, in globe radii.
export function surfaceDistance(lon1, lat1, lon2, lat2) {
  const a = Math.sin((lat2 - lat1) * DEG / 2) ** 2 +
    Math.cos(lat1 * DEG) * Math.cos(lat2 * DEG) * Math.sin((lon2 - lon1) * DEG / 2) ** 2;
  return 2 * Math.asin(Math.min(1, Math.sqrt(a)));
}

// Whether world rect `inner` lies inside `outer` (edges may touch).
export function rectContains(outer, inner) {
  return inner.x >= outer.x && inner.y >= outer.y &&
    inner.x + inner.w <= outer.x + outer.w && inner.y + inner.h <= outer.y + outer.h;
}

// Smallest rect holding all the given rects; null for none.
export function rectUnion(rects) {
  if (rects.length === 0) return null;
  let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
  for (const r of rects) {
    x0 = Math.min(x0, r.x);
    y0 = Math.min(y0, r.y);
    x1 = Math.max(x1, r.x + r.w);
    y1 = Math.max(y1, r.y + r.h);
  }
  return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
}
