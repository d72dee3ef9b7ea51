import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseChunkFile, buildChunkFile, ChunkFileError } from '../src/chunkFile.js';

const bytes = (text) => new TextEncoder().encode(text);
const texts = (chunks) => chunks.map((c) => new TextDecoder().decode(c));

test('well-formed chunk files split into their chunks', async (t) => {
  const cases = [
    { name: 'two chunks', file: '2\n3\nabc5\nhello', chunks: ['abc', 'hello'] },
    { name: 'empty attachment last', file: '2\n4\n<x/>0\n', chunks: ['<x/>', ''] },
    { name: 'no chunks', file: '0\n', chunks: [] },
    { name: 'chunk content holding digits and line feeds', file: '2\n3\n1\n22\n\n\n', chunks: ['1\n2', '\n\n'] },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const parsed = parseChunkFile(bytes(c.file));
      assert.deepEqual(texts(parsed.chunks), c.chunks);
      assert.equal(parsed.trailingBytes, 0);
    });
  }
});

test('bytes after the last chunk are counted, not taken as a chunk', () => {
  const parsed = parseChunkFile(bytes('1\n2\nok\n7'));
  assert.deepEqual(texts(parsed.chunks), ['ok']);
  assert.equal(parsed.trailingBytes, 2);
});

test('damaged chunk files are refused with a reason', async (t) => {
  const cases = [
    { name: 'empty file', file: '', reason: /ends inside the chunk count/ },
    { name: 'count without line feed', file: '2', reason: /ends inside the chunk count/ },
    { name: 'count not a number', file: 'x\n', reason: /chunk count .* not a decimal number/ },
    { name: 'negative length', file: '1\n-3\nabc', reason: /length line of chunk 0 .* not a decimal/ },
    { name: 'carriage return', file: '1\r\n3\nabc', reason: /chunk count .* not a decimal/ },
    { name: 'missing length line', file: '2\n3\nabc', reason: /ends inside the length line of chunk 1/ },
    { name: 'truncated content', file: '2\n3\nabc10\nshort', reason: /chunk 1 declares 10 bytes but only 5 follow/ },
    { name: 'hostile length', file: '1\n99999999999999999999\n', reason: /too large/ },
    { name: 'hostile count with nothing behind it', file: '2147483647\n', reason: /length line of chunk 0/ },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      assert.throws(() => parseChunkFile(bytes(c.file)), (e) => e instanceof ChunkFileError && c.reason.test(e.message));
    });
  }
});

test('buildChunkFile writes the count line, length lines and contents only', () => {
  const file = buildChunkFile(['<a/> ', new Uint8Array([0, 10, 255])]);
  assert.deepEqual([...file], [...bytes('2\n5\n<a/> 3\n'), 0, 10, 255]);
  assert.deepEqual([...parseChunkFile(file).chunks[1]], [0, 10, 255]);
});
