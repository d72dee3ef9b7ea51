// Pixel data of tile attachments that need no image decoder: RAW texture
// tiles (24-bit R, G, B rows) and RAW height field tiles (16-bit samples,
// first byte most significant). Pure functions, no DOM.

export class PixelError extends Error {}

// Largest side a tile may claim; WebGL textures go no larger anywhere.
export const MAX_TILE_SIDE = 16384;

function checkSize(width, height) {
  if (!Number.isInteger(width) || !Number.isInteger(height) || width < 0 || height < 0) {
    throw new PixelError(`pixel size ${width} × ${height} is not valid`);
  }
  if (width > MAX_TILE_SIDE || height > MAX_TILE_SIDE) {
    throw new PixelError(`pixel size ${width} × ${height} exceeds ${MAX_TILE_SIDE} per side`);
  }
}

// RAW texture attachment → RGBA bytes (alpha 255), rows as stored (row 0 is
// the tile's north edge). Throws PixelError when the attachment is shorter
// than width × height × 3 bytes.
export function rgbToRgba(bytes, width, height) {
  checkSize(width, height);
  const pixels = width * height;
  const needed = pixels * 3;
  if (bytes.length < needed) {
    throw new PixelError(
      `RAW attachment holds ${bytes.length} bytes, ${width} × ${height} × 3 = ${needed} needed`);
  }
  const out = new Uint8Array(pixels * 4);
  for (let i = 0, j = 0; i < pixels; i++, j += 3) {
    out[i * 4] = bytes[j];
    out[i * 4 + 1] = bytes[j + 1];
    out[i * 4 + 2] = bytes[j + 2];
    out[i * 4 + 3] = 255;
  }
  return out;
}

// RAW height field attachment → Uint16Array of samples, each read with its
// first byte most significant. Throws PixelError when too short.
export function heightSamples(bytes, width, height) {
  checkSize(width, height);
  const count = width * height;
  if (bytes.length < count * 2) {
    throw new PixelError(
      `RAW attachment holds ${bytes.length} bytes, ${width} × ${height} × 2 = ${count * 2} needed`);
  }
  const out = new Uint16Array(count);
  for (let i = 0; i < count; i++) {
    out[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  }
  return out;
}

// Bilinear sample of a height grid at fractional pixel position (px, py),
// pixel centres at integer + 0.5, clamped at the edges.
export function sampleHeight(samples, width, height, px, py) {
  const fx = Math.min(Math.max(px - 0.5, 0), width - 1);
  const fy = Math.min(Math.max(py - 0.5, 0), height - 1);
  const x0 = Math.floor(fx);
  const y0 = Math.floor(fy);
  const x1 = Math.min(x0 + 1, width - 1);
  const y1 = Math.min(y0 + 1, height - 1);
  const tx = fx - x0;
  const ty = fy - y0;
  const top = samples[y0 * width + x0] * (1 - tx) + samples[y0 * width + x1] * tx;
  const bottom = samples[y1 * width + x0] * (1 - tx) + samples[y1 * width + x1] * tx;
  return top * (1 - ty) + bottom * ty;
}

// A height function over one height tile that agrees with its neighbours
// along their shared edges. tile: { samples, width, height } over the
// unit square (pixel centres at (i + 0.5) / width); neighbour(di, dj): the
// tile of the same level di tiles east and dj tiles south (each −1, 0 or
// 1), or null where there is none of the same size. Returns (fx, fy) →
// height at the tile's fractional position (may lie up to a tile beyond
// its edges): bilinear between sample centres, across the edge into the
// neighbour where it is there, so that both sides of an edge find the
// same heights and slopes on it; continuing the tile's own slope where it
// is not.
export function edgeSampler(tile, neighbour) {
  const { samples, width, height } = tile;
  const near = new Map();
  const tileAt = (di, dj) => {
    const key = di * 3 + dj;
    if (!near.has(key)) {
      const other = neighbour(di, dj);
      near.set(key, other && other.width === width && other.height === height ? other : null);
    }
    return near.get(key);
  };
  // Beyond the edge without a neighbour, the slope of the last two
  // samples goes on: held flat, the edge would be lit as level ground and
  // draw a bright line.
  const row = (i, j) => {
    const ci = Math.min(Math.max(i, 0), width - 1);
    const v = samples[j * width + ci];
    if (ci === i || width < 2) return v;
    return v + Math.abs(i - ci) * (v - samples[j * width + (ci === 0 ? 1 : width - 2)]);
  };
  const own = (i, j) => {
    const cj = Math.min(Math.max(j, 0), height - 1);
    const v = row(i, cj);
    if (cj === j || height < 2) return v;
    return v + Math.abs(j - cj) * (v - row(i, cj === 0 ? 1 : height - 2));
  };
  const at = (i, j) => {
    const di = i < 0 ? -1 : i >= width ? 1 : 0;
    const dj = j < 0 ? -1 : j >= height ? 1 : 0;
    if (di || dj) {
      const other = tileAt(di, dj);
      if (other) return other.samples[(j - dj * height) * width + (i - di * width)];
    }
    return own(i, j);
  };
  const sample = (fx, fy) => {
    const px = Math.min(Math.max(fx * width - 0.5, -width), 2 * width - 1);
    const py = Math.min(Math.max(fy * height - 0.5, -height), 2 * height - 1);
    const i0 = Math.floor(px);
    const j0 = Math.floor(py);
    const tx = px - i0;
    const ty = py - j0;
    const top = at(i0, j0) * (1 - tx) + at(i0 + 1, j0) * tx;
    const bottom = at(i0, j0 + 1) * (1 - tx) + at(i0 + 1, j0 + 1) * tx;
    return top * (1 - ty) + bottom * ty;
  };
  sample.has = (di, dj) => Boolean(tileAt(di, dj));
  // Which neighbours take part, for telling meshes built before and after
  // one arrived apart.
  sample.signature = () => {
    let bits = '';
    for (let dj = -1; dj <= 1; dj++) for (let di = -1; di <= 1; di++) if (di || dj) bits += tileAt(di, dj) ? '1' : '0';
    return bits;
  };
  return sample;
}

// MIME type of an image attachment judged by its first bytes, or '' when it
// is none of the formats a browser decodes for us.
export function sniffImageType(bytes) {
  const starts = (...sig) => sig.every((b, i) => bytes[i] === b);
  if (bytes.length >= 8 && starts(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)) return 'image/png';
  if (bytes.length >= 3 && starts(0xff, 0xd8, 0xff)) return 'image/jpeg';
  if (bytes.length >= 6 && starts(0x47, 0x49, 0x46, 0x38)) return 'image/gif';
  if (bytes.length >= 12 && starts(0x52, 0x49, 0x46, 0x46) &&
      bytes[8] === 0x57 && bytes[9] === 0x45 && bytes[10] === 0x42 && bytes[11] === 0x50) return 'image/webp';
  if (bytes.length >= 2 && starts(0x42, 0x4d)) return 'image/bmp';
  const head = new TextDecoder().decode(bytes.subarray(0, 256)).trimStart();
  if (head.startsWith('<svg') || (head.startsWith('<?xml') && head.includes('<svg'))) return 'image/svg+xml';
  return '';
}
