// The PMTiles export read by the "pmtiles" npm package (the reader MapLibre
// and OpenLayers users load it with): every tile of the MBTiles export of
// the same store (which GDAL reads, tests/formats/gdalReaders.py) must come
// back under its z/x/y with the same bytes, no other tile may be there, and
// the archive is the same bytes at one thread and at four.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PMTiles } from 'pmtiles';
import { run, tilefeed, tilepublish, toolsPresent } from '../../../tileview/test/support/tools.mjs';
import { fixturePng, FIXTURE_RECT } from './fixture.mjs';

// A source over a file in memory.
class BufferSource {
  constructor(bytes) { this.bytes = bytes; }
  getKey() { return 'archive'; }
  async getBytes(offset, length) {
    return { data: this.bytes.buffer.slice(this.bytes.byteOffset + offset, this.bytes.byteOffset + offset + length) };
  }
}

// The MBTiles tiles as { "z/x/yFromNorth": base64 }, read by Debian's python.
function mbtilesTiles(path) {
  const script = `import sqlite3, json, base64, sys
db = sqlite3.connect(sys.argv[1])
print(json.dumps({f"{z}/{x}/{(1 << z) - 1 - y}": base64.b64encode(d).decode()
                  for z, x, y, d in db.execute("SELECT * FROM tiles")}))`;
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', script, path], { encoding: 'utf8' }));
}

describe('pmtiles on the PMTiles export', { timeout: 60000, skip: !toolsPresent() && 'build/ has no tilefeed and tilepublish' }, () => {
  let work;
  before(() => {
    work = mkdtempSync(join(tmpdir(), 'maptree-pmtiles-'));
    writeFileSync(join(work, 'fixture.png'), fixturePng());
    run(tilefeed, ['-q', '--store', 'data', 'fixture.png', ...FIXTURE_RECT], work);
    run(tilepublish, ['--threads', '1', '--format', 'pmtiles', 'one.pmtiles', 'data'], work);
    run(tilepublish, ['--threads', '4', '--format', 'pmtiles', 'four.pmtiles', 'data'], work);
    run(tilepublish, ['--format', 'mbtiles', 'out.mbtiles', 'data'], work);
  });
  after(() => { if (work) rmSync(work, { recursive: true, force: true }); });

  it('holds exactly the MBTiles export\'s tiles, the same bytes at any thread count', async () => {
    const bytes = readFileSync(join(work, 'four.pmtiles'));
    assert.ok(bytes.equals(readFileSync(join(work, 'one.pmtiles'))), 'archives differ between 1 and 4 threads');
    const archive = new PMTiles(new BufferSource(bytes));
    const header = await archive.getHeader();
    assert.equal(header.specVersion, 3);
    assert.equal(header.clustered, true);
    assert.deepEqual([header.minZoom, header.maxZoom], [0, 4]);
    assert.deepEqual([header.minLon, header.maxLon], [-90, 0]);
    assert.ok(Math.abs(header.maxLat - 33.75) < 1e-6 && Math.abs(header.minLat + 11.25) < 1e-6);
    const expected = mbtilesTiles(join(work, 'out.mbtiles'));
    assert.ok(Object.keys(expected).length > 10);
    for (let z = 0; z <= 4; z++) {
      for (let x = 0; x < 2 ** z; x++) {
        for (let y = 0; y < 2 ** z; y++) {
          const tile = await archive.getZxy(z, x, y);
          const want = expected[`${z}/${x}/${y}`];
          if (want === undefined) {
            assert.equal(tile, undefined, `tile ${z}/${x}/${y} is not in the MBTiles export`);
          } else {
            assert.ok(tile, `tile ${z}/${x}/${y} is missing`);
            assert.equal(Buffer.from(tile.data).toString('base64'), want, `tile ${z}/${x}/${y}`);
          }
        }
      }
    }
  });
});
