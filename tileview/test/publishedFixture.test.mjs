// The fixture writer must write the publisher's bytes exactly: checked
// against the sizes and texts the file format fixes, and against the
// publisher itself where it is built.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildChunkFile, parseChunkFile } from '../src/chunkFile.js';
import { serviceXml, geometryXml, tileXml, tileDocument, writePublished } from './support/publishedFixture.mjs';
import { toolsPresent, tilepublish, run } from './support/tools.mjs';

const text = (b) => Buffer.from(b).toString('latin1');

test('documents have the fixed lengths of the format', async (t) => {
  await t.test('root of an empty store is 124 bytes', () => {
    const file = tileDocument(0, 'RAW', 0, 0, {}, new Uint8Array(0));
    assert.equal(file.length, 124);
    assert.ok(text(file).startsWith('2\n116\n<?xml version="1.0"?><response><maptile pos="0" type="RAW"'));
    assert.ok(text(file).endsWith('</maptile></response> 0\n'));
  });
  await t.test('JPG root with four links is 494 bytes of XML, links in fixed order', () => {
    const xml = tileXml(0, 'JPG', 256, 256, { leftUp: 3, rightUp: 1, leftDown: 4, rightDown: 2 });
    assert.equal(xml.length, 494);
    const order = [...xml.matchAll(/relpos="(\w+)"><connections><url address="(\d+)\.mxml" \/>/g)].map((m) => `${m[1]}=${m[2]}`);
    assert.deepEqual(order, ['leftUp=3', 'rightUp=1', 'leftDown=4', 'rightDown=2']);
  });
  await t.test('service and geometry texts grow with the base URL', () => {
    assert.equal(serviceXml('/earth/').length, 175);
    assert.equal(geometryXml('/earth/').length, 283);
    assert.equal(serviceXml('').length, 168);
    assert.equal(geometryXml('').length, 269);
  });
});

test('the fixture writer matches tilepublish byte for byte on an empty map', { skip: !toolsPresent() && 'tilepublish not built' }, () => {
  const dir = mkdtempSync(join(tmpdir(), 'tileview-fixture-'));
  try {
    for (const d of ['real/texture', 'real/heightfield', 'tex', 'hf']) mkdirSync(join(dir, d), { recursive: true });
    const icon = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0, 1, 2, 3, 10, 13]);
    const iconPath = join(dir, 'icon.bin');
    writeFileSync(iconPath, icon);
    run(tilepublish, ['http://127.0.0.1:8000/earth/', 'real/', 'tex/', 'hf/', iconPath], dir);
    writePublished(join(dir, 'fixture'), { baseUrl: 'http://127.0.0.1:8000/earth/', icon });
    for (const name of ['service.sxml', 'geometry.mxml', 'texture/0.mxml', 'heightfield/0.mxml']) {
      assert.deepEqual(readFileSync(join(dir, 'fixture', name)), readFileSync(join(dir, 'real', name)), name);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('built chunk files read back to the same chunks', () => {
  const attachment = new Uint8Array([0, 255, 10, 13, 50]);
  const file = buildChunkFile([tileXml(7, 'RAW', 1, 1, { rightDown: 12 }), attachment]);
  const { chunks } = parseChunkFile(file);
  assert.equal(chunks.length, 2);
  assert.deepEqual([...chunks[1]], [...attachment]);
});
