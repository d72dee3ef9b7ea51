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
