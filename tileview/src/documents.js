// Interpretation of the three kinds of published document: the service
// description (service.sxml), the geometry description (geometry.mxml) and
// tile documents (texture/N.mxml, heightfield/N.mxml). Each is a chunk file
// whose chunk 0 is an XML text; attachments are referred to by chunk number.

import { parseChunkFile, ChunkFileError } from './chunkFile.js';

export class DocumentError extends Error {}

// Child positions as tile documents name them, with the quadrant each one
// covers: qx 0 = smaller x (left), qy 0 = smaller y (up, north).
export const RELATIVE_POSITIONS = Object.freeze({
  leftUp: { qx: 0, qy: 0 },
  rightUp: { qx: 1, qy: 0 },
  leftDown: { qx: 0, qy: 1 },
  rightDown: { qx: 1, qy: 1 },
});

export const TILE_TYPES = Object.freeze(['RAW', 'PNG', 'JPG', 'ERR']);

// Parses XML text with the given DOMParser; throws DocumentError when the
// text is not well-formed.
function parseXml(text, domParser) {
  const doc = domParser.parseFromString(text, 'application/xml');
  const failure = doc.getElementsByTagName('parsererror')[0];
  if (failure) {
    const detail = (failure.textContent || '').replace(/\s+/g, ' ').trim();
    throw new DocumentError(`XML is not well-formed${detail ? ': ' + detail.slice(0, 160) : ''}`);
  }
  return doc;
}

function childElement(parent, name) {
  for (let node = parent.firstElementChild; node; node = node.nextElementSibling) {
    if (node.tagName === name) return node;
  }
  return null;
}

function requirePath(root, names, what) {
  let node = root;
  for (const name of names) {
    node = childElement(node, name);
    if (!node) throw new DocumentError(`${what}: no <${name}> element`);
  }
  return node;
}

function connectionAddress(element, what) {
  const url = requirePath(element, ['connections', 'url'], what);
  const address = url.getAttribute('address');
  if (address === null || address === '') {
    throw new DocumentError(`${what}: <url> has no address`);
  }
  return address;
}

function attachmentOf(element, chunks, what) {
  const value = element.getAttribute('attachment');
  if (value === null) return null;
  if (!/^[0-9]+$/.test(value)) {
    throw new DocumentError(`${what}: attachment "${value}" is not a chunk number`);
  }
  const index = Number(value);
  if (index === 0 || index >= chunks.length) {
    throw new DocumentError(`${what}: attachment ${index} names no attachment chunk (the file has ${chunks.length} chunks)`);
  }
  return chunks[index];
}

function splitDocument(bytes, domParser) {
  let parsed;
  try {
    parsed = parseChunkFile(bytes);
  } catch (e) {
    if (e instanceof ChunkFileError) throw new DocumentError(e.message);
    throw e;
  }
  if (parsed.chunks.length === 0) throw new DocumentError('chunk file holds no chunks');
  const text = new TextDecoder('utf-8', { fatal: false }).decode(parsed.chunks[0]);
  const doc = parseXml(text, domParser);
  const response = doc.documentElement;
  if (!response || response.tagName !== 'response') {
    throw new DocumentError('document element is not <response>');
  }
  return { chunks: parsed.chunks, trailingBytes: parsed.trailingBytes, response };
}

function warningsOf(split) {
  return split.trailingBytes > 0
    ? [`${split.trailingBytes} stray bytes after the last chunk were ignored`]
    : [];
}

// service.sxml: { name, icon (Uint8Array, may be empty or null), geometryAddress, warnings }
export function readServiceDocument(bytes, domParser) {
  const split = splitDocument(bytes, domParser);
  const service = requirePath(split.response, ['service'], 'service description');
  const iconElement = childElement(service, 'icon');
  return {
    name: service.getAttribute('name') || '',
    icon: iconElement ? attachmentOf(iconElement, split.chunks, 'icon') : null,
    geometryAddress: connectionAddress(service, 'service description'),
    warnings: warningsOf(split),
  };
}

// geometry.mxml: { type, base, textureAddress, heightfieldAddress, warnings }
// A missing <texture> or <heightfield> gives a null address.
export function readGeometryDocument(bytes, domParser) {
  const split = splitDocument(bytes, domParser);
  const geometry = requirePath(split.response, ['geometry'], 'geometry description');
  const texture = childElement(geometry, 'texture');
  const heightfield = childElement(geometry, 'heightfield');
  if (!texture && !heightfield) {
    throw new DocumentError('geometry description names neither a texture nor a height field');
  }
  return {
    type: geometry.getAttribute('type') || '',
    base: geometry.getAttribute('base') || '',
    textureAddress: texture ? connectionAddress(texture, 'texture') : null,
    heightfieldAddress: heightfield ? connectionAddress(heightfield, 'height field') : null,
    warnings: warningsOf(split),
  };
}

function readSize(element, name) {
  const value = element.getAttribute(name);
  if (value === null || !/^[0-9]+$/.test(value) || Number(value) > 0x7fffffff) {
    throw new DocumentError(`maptile: ${name} "${value}" is not a pixel count`);
  }
  return Number(value);
}

// A tile document: { pos, type, sizex, sizey, attachment (Uint8Array),
// children: { leftUp: address, ... } (only the links present), warnings }
export function readTileDocument(bytes, domParser) {
  const split = splitDocument(bytes, domParser);
  const tile = requirePath(split.response, ['maptile'], 'tile document');
  const warnings = warningsOf(split);
  const type = tile.getAttribute('type') || '';
  const children = {};
  for (let node = tile.firstElementChild; node; node = node.nextElementSibling) {
    if (node.tagName !== 'submaptile') continue;
    const relpos = node.getAttribute('relpos');
    if (!Object.prototype.hasOwnProperty.call(RELATIVE_POSITIONS, relpos)) {
      warnings.push(`child link with unknown relpos "${relpos}" ignored`);
      continue;
    }
    if (children[relpos] !== undefined) {
      warnings.push(`second ${relpos} link ignored`);
      continue;
    }
    children[relpos] = connectionAddress(node, `${relpos} link`);
  }
  return {
    pos: tile.getAttribute('pos'),
    type,
    sizex: readSize(tile, 'sizex'),
    sizey: readSize(tile, 'sizey'),
    attachment: attachmentOf(tile, split.chunks, 'maptile') || new Uint8Array(0),
    children,
    warnings,
  };
}
