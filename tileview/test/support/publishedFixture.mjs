// Writes published map directories in the publisher's file format, for
// tests that need documents the tools do not make (height fields, damaged
// files) or that run without the tools.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildChunkFile } from '../../src/chunkFile.js';

export function serviceXml(baseUrl) {
  return '<?xml version="1.0"?><response><service name="satellite map"><icon attachment="1" />' +
    `<connections><url address="${baseUrl}geometry.mxml"></url></connections></service></response> `;
}

export function geometryXml(baseUrl) {
  return '<?xml version="1.0"?><response><geometry type="maptree" base="sphere"><texture><connections>' +
    `<url address="${baseUrl}texture/0.mxml"></url></connections></texture><heightfield><connections>` +
    `<url address="${baseUrl}heightfield/0.mxml"></url></connections></heightfield></geometry></response> `;
}

export const LINK_ORDER = ['leftUp', 'rightUp', 'leftDown', 'rightDown'];

// links: { leftUp: number, ... } (absent or 0: no link)
export function tileXml(pos, type, sizex, sizey, links = {}) {
  let xml = `<?xml version="1.0"?><response><maptile pos="${pos}" type="${type}" attachment="1" ` +
    `sizex="${sizex}" sizey="${sizey}">`;
  for (const relpos of LINK_ORDER) {
    if (links[relpos]) {
      xml += `<submaptile relpos="${relpos}"><connections><url address="${links[relpos]}.mxml" />` +
        '</connections></submaptile>';
    }
  }
  return xml + '</maptile></response> ';
}

export function tileDocument(pos, type, sizex, sizey, links, attachment) {
  return buildChunkFile([tileXml(pos, type, sizex, sizey, links), attachment]);
}

// A flat-coloured RAW texture attachment: colourAt(px, py) → [r, g, b].
export function rawTexture(width, height, colourAt) {
  const out = new Uint8Array(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) out.set(colourAt(x, y), (y * width + x) * 3);
  }
  return out;
}

// A RAW height attachment: heightAt(px, py) → 0..65535, first byte most significant.
export function rawHeights(width, height, heightAt) {
  const out = new Uint8Array(width * height * 2);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const v = heightAt(x, y);
      out[(y * width + x) * 2] = v >> 8;
      out[(y * width + x) * 2 + 1] = v & 0xff;
    }
  }
  return out;
}

// Writes a whole published directory. tree nodes: { type, w, h,
// attachment, children: { leftUp: node, ... } }; numbers are given in walk
// order from 0. Returns { texture: Map(number → node), heightfield: ... }.
export function writePublished(dir, { baseUrl, icon = new Uint8Array(0), texture, heightfield }) {
  mkdirSync(join(dir, 'texture'), { recursive: true });
  mkdirSync(join(dir, 'heightfield'), { recursive: true });
  writeFileSync(join(dir, 'service.sxml'), buildChunkFile([serviceXml(baseUrl), icon]));
  writeFileSync(join(dir, 'geometry.mxml'), buildChunkFile([geometryXml(baseUrl)]));
  const numbered = {};
  for (const [kind, root] of [['texture', texture], ['heightfield', heightfield]]) {
    const byNumber = new Map();
    let next = 0;
    const number = (node) => {
      node.number = next++;
      byNumber.set(node.number, node);
      for (const relpos of LINK_ORDER) if (node.children?.[relpos]) number(node.children[relpos]);
    };
    const empty = { type: 'RAW', w: 0, h: 0, attachment: new Uint8Array(0) };
    number(root || empty);
    for (const node of byNumber.values()) {
      const links = {};
      for (const relpos of LINK_ORDER) if (node.children?.[relpos]) links[relpos] = node.children[relpos].number;
      writeFileSync(join(dir, kind, `${node.number}.mxml`),
        tileDocument(node.number, node.type, node.w, node.h, links, node.attachment));
    }
    numbered[kind] = byNumber;
  }
  return numbered;
}
