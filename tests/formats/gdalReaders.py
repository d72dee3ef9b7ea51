#!/usr/bin/python3
"""tilepublish's open-format exports read back by GDAL, as users read them.

A fixture image with a magenta marker is ingested one store tile below a
WorldCRS84Quad tile edge, so the exported levels hold whole tiles and tiles
with one empty half. Each export must open in GDAL with the data's extent,
show the marker within one pixel of its place at the deepest level, leave
the empty halves transparent and hold no tile outside the data, and be the
same bytes at one thread and at four.

  gdalReaders.py BUILD_DIR [gpkg|xyz ...]
"""
import math
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from osgeo import gdal

gdal.UseExceptions()
BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "build"
TILEFEED = os.path.join(BUILD, "tilefeed", "tilefeed")
TILEPUBLISH = os.path.join(BUILD, "tilepublish", "tilepublish")

# The fixture: 1024 x 512 pixels over x 0.25..0.5, y 0.3125..0.5625 of the
# unit square, lon -90..0 and lat 33.75..-11.25: level-4 store tiles of
# 256 x 256, rows 5 to 8, so WorldCRS84Quad level 3 rows 2 and 4 are half
# empty. Pixels are 90 / 1024 = 45 / 512 degrees both ways.
WIDTH, HEIGHT = 1024, 512
RECT = ("0.25", "0.3125", "0.25", "0.25")
WEST, NORTH, PIXEL = -90.0, 33.75, 90.0 / 1024
MARK_X, MARK_Y, MARK = 300, 200, 7  # a 7 x 7 block, centre (303.5, 203.5)


def run(args, cwd):
    done = subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"{args} ended with {done.returncode}: {done.stderr}")
    return done


def make_store(work):
    x = np.arange(WIDTH)[None, :].repeat(HEIGHT, 0)
    y = np.arange(HEIGHT)[:, None].repeat(WIDTH, 1)
    bands = [(x // 4) % 256, (y // 2) % 256, np.full((HEIGHT, WIDTH), 96)]
    image = np.stack(bands).astype(np.uint8)
    image[0, MARK_Y:MARK_Y + MARK, MARK_X:MARK_X + MARK] = 255
    image[1, MARK_Y:MARK_Y + MARK, MARK_X:MARK_X + MARK] = 0
    image[2, MARK_Y:MARK_Y + MARK, MARK_X:MARK_X + MARK] = 255
    mem = gdal.GetDriverByName("MEM").Create("", WIDTH, HEIGHT, 3, gdal.GDT_Byte)
    for i in range(3):
        mem.GetRasterBand(i + 1).WriteArray(image[i])
    gdal.GetDriverByName("PNG").CreateCopy(os.path.join(work, "fixture.png"), mem)
    run([TILEFEED, "-q", "--store", "data", "fixture.png", *RECT], work)


def marker_centre(rgb):
    """Centre (x, y) of the magenta pixels, in pixel units."""
    r, g, b = (rgb[i].astype(int) for i in range(3))
    ys, xs = np.nonzero((r > 180) & (g < 90) & (b > 180))
    assert len(xs) > 0, "no marker found"
    return xs.mean() + 0.5, ys.mean() + 0.5


class Exports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="maptree-formats-")
        # GDAL's WMTS reader caches tiles in the working directory otherwise.
        os.environ["GDAL_DEFAULT_WMS_CACHE_PATH"] = os.path.join(cls.work, "wmscache")
        gdal.SetConfigOption("GDAL_DEFAULT_WMS_CACHE_PATH", os.path.join(cls.work, "wmscache"))
        make_store(cls.work)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def export(self, kind, name, *extra, threads="4"):
        run([TILEPUBLISH, "--threads", threads, "--format", kind, *extra, name, "data"], self.work)
        return os.path.join(self.work, name)

    def check_raster(self, ds, deepest_pixel):
        # The extent of the data, at the store's deepest resolution.
        west, px, _, north, _, py = ds.GetGeoTransform()
        self.assertAlmostEqual(west, WEST, places=9)
        self.assertAlmostEqual(north, NORTH, places=9)
        self.assertAlmostEqual(px, deepest_pixel, places=12)
        self.assertAlmostEqual(py, -deepest_pixel, places=12)
        # The marker where the fixture put it, within one pixel.
        cx, cy = (MARK_X + MARK / 2), (MARK_Y + MARK / 2)
        lon, lat = WEST + cx * PIXEL, NORTH - cy * PIXEL
        ex, ey = (lon - west) / px, (north - lat) / -py
        x0, y0 = int(ex) - 16, int(ey) - 16
        window = ds.ReadAsArray(x0, y0, 32, 32)
        mx, my = marker_centre(window)
        self.assertLess(abs(x0 + mx - ex), 1.0, f"marker column {x0 + mx}, expected {ex}")
        self.assertLess(abs(y0 + my - ey), 1.0, f"marker row {y0 + my}, expected {ey}")

    def test_gpkg(self):
        one = self.export("gpkg", "one.gpkg", threads="1")
        four = self.export("gpkg", "four.gpkg")
        with open(one, "rb") as a, open(four, "rb") as b:
            self.assertEqual(a.read(), b.read(), "GeoPackage bytes differ between 1 and 4 threads")
        info = run(["gdalinfo", "four.gpkg"], self.work).stdout
        self.assertIn("Driver: GPKG/GeoPackage", info)
        self.assertIn(f"Size is {WIDTH}, {HEIGHT}", info)
        ds = gdal.Open(four)
        self.assertEqual(ds.RasterCount, 4)
        self.assertEqual(ds.GetRasterBand(1).GetOverviewCount(), 3)
        self.check_raster(ds, PIXEL)
        # Level 3: columns 4..7 (lon -90..0), rows 2..4, the halves north
        # of 33.75 and south of -11.25 empty: 12 tiles, no blank ones, the
        # half-empty ones PNG with alpha 0 there.
        with sqlite3.connect(four) as db:
            rows = db.execute("SELECT tile_column, tile_row, substr(tile_data, 1, 4) FROM tiles"
                              " WHERE zoom_level = 3").fetchall()
        found = {(c, r): head for c, r, head in rows}
        self.assertEqual(sorted(found), [(c, r) for c in range(4, 8) for r in range(2, 5)])
        for (c, r), head in found.items():
            self.assertEqual(head[:3] == b"\xff\xd8\xff", r == 3, f"tile {c}, {r}: JPEG only where whole")
            self.assertEqual(head == b"\x89PNG", r != 3, f"tile {c}, {r}: PNG where half empty")
        # A half-empty tile: transparent where the store has nothing.
        with sqlite3.connect(four) as db:
            blob = db.execute("SELECT tile_data FROM tiles WHERE zoom_level = 3 AND tile_column = 4"
                              " AND tile_row = 2").fetchone()[0]
        gdal.FileFromMemBuffer("/vsimem/half.png", blob)
        half = gdal.Open("/vsimem/half.png")
        alpha = half.GetRasterBand(4).ReadAsArray()
        half = None
        gdal.Unlink("/vsimem/half.png")
        self.assertTrue((alpha[:128] == 0).all(), "the empty north half is not transparent")
        self.assertTrue((alpha[128:] == 255).all(), "the data is not opaque")

    def test_xyz_wmts(self):
        one = self.export("xyz", "xyz1", threads="1")
        four = self.export("xyz", "xyz4")
        names = lambda d: sorted(os.path.relpath(os.path.join(p, f), d) for p, _, fs in os.walk(d) for f in fs)
        self.assertEqual(names(one), names(four))
        for name in names(one):
            if name.endswith(".jpg"):
                with open(os.path.join(one, name), "rb") as a, open(os.path.join(four, name), "rb") as b:
                    self.assertEqual(a.read(), b.read(), name)
        self.assertEqual(sorted(n for n in names(four) if n.startswith("3/")),
                         sorted(f"3/{c}/{r}.jpg" for c in range(4, 8) for r in range(2, 5)))
        # GDAL's WMTS driver on the directory as it stands.
        info = run(["gdalinfo", os.path.join(four, "WMTSCapabilities.xml")], self.work).stdout
        self.assertIn("Driver: WMTS", info)
        ds = gdal.Open(f"WMTS:{os.path.join(four, 'WMTSCapabilities.xml')},zoom_level=3")
        # The WMTS raster spans the whole tile matrix set; reading only the
        # marker's window fetches tiles that exist.
        self.check_raster_in_grid(ds)
        # The relative template of tilejson.json resolves in the directory.
        import json
        with open(os.path.join(four, "tilejson.json")) as f:
            meta = json.load(f)
        self.assertEqual(meta["tiles"], ["{z}/{x}/{y}.jpg"])
        self.assertEqual((meta["minzoom"], meta["maxzoom"]), (0, 3))
        self.assertEqual(meta["bounds"], [-90, -11.25, 0, 33.75])

    def test_mbtiles(self):
        one = self.export("mbtiles", "one.mbtiles", threads="1")
        four = self.export("mbtiles", "four.mbtiles")
        with open(one, "rb") as a, open(four, "rb") as b:
            self.assertEqual(a.read(), b.read(), "MBTiles bytes differ between 1 and 4 threads")
        info = run(["gdalinfo", "four.mbtiles"], self.work).stdout
        self.assertIn("Driver: MBTiles/MBTiles", info)
        ds = gdal.Open(four)
        # Zoom 4, the store's deepest level: our pixel width on the equator.
        west, px, _, north, _, py = ds.GetGeoTransform()
        radius = 6378137.0
        self.assertAlmostEqual(px, 2 * math.pi * radius / 16 / 256, places=6)
        merc = lambda lon, lat: (radius * math.radians(lon),
                                 radius * math.log(math.tan(math.pi / 4 + math.radians(lat) / 2)))
        self.assertAlmostEqual(west, merc(WEST, 0)[0], places=3)
        cx, cy = (MARK_X + MARK / 2), (MARK_Y + MARK / 2)
        mx_m, my_m = merc(WEST + cx * PIXEL, NORTH - cy * PIXEL)
        ex, ey = (mx_m - west) / px, (north - my_m) / -py
        x0, y0 = int(ex) - 16, int(ey) - 16
        mx, my = marker_centre(ds.ReadAsArray(x0, y0, 32, 32))
        self.assertLess(abs(x0 + mx - ex), 1.0, f"marker column {x0 + mx}, expected {ex}")
        self.assertLess(abs(y0 + my - ey), 1.0, f"marker row {y0 + my}, expected {ey}")
        # Columns 4..7 only; the tiles that reach past the data are PNG,
        # transparent beyond it.
        with sqlite3.connect(four) as db:
            tiles = db.execute("SELECT tile_column, tile_row, tile_data FROM tiles WHERE zoom_level = 4").fetchall()
        self.assertEqual(sorted({c for c, _, _ in tiles}), [4, 5, 6, 7])
        pngs = [t for _, _, t in tiles if t[:4] == b"\x89PNG"]
        self.assertGreater(len(pngs), 0)
        gdal.FileFromMemBuffer("/vsimem/edge.png", pngs[0])
        edge = gdal.Open("/vsimem/edge.png")
        alpha = edge.GetRasterBand(4).ReadAsArray()
        edge = None
        gdal.Unlink("/vsimem/edge.png")
        self.assertTrue((alpha == 0).any() and (alpha == 255).any())

    def check_raster_in_grid(self, ds):
        west, px, _, north, _, py = ds.GetGeoTransform()
        self.assertAlmostEqual(px, PIXEL, places=12)
        self.assertAlmostEqual(py, -PIXEL, places=12)
        cx, cy = (MARK_X + MARK / 2), (MARK_Y + MARK / 2)
        lon, lat = WEST + cx * PIXEL, NORTH - cy * PIXEL
        ex, ey = (lon - west) / px, (north - lat) / -py
        x0, y0 = int(ex) - 16, int(ey) - 16
        mx, my = marker_centre(ds.ReadAsArray(x0, y0, 32, 32))
        self.assertLess(abs(x0 + mx - ex), 1.0, f"marker column {x0 + mx}, expected {ex}")
        self.assertLess(abs(y0 + my - ey), 1.0, f"marker row {y0 + my}, expected {ey}")


if __name__ == "__main__":
    kinds = sys.argv[2:]
    sys.argv = sys.argv[:1] + [f"Exports.test_{'xyz_wmts' if k == 'xyz' else k}" for k in kinds]
    unittest.main(verbosity=2)
