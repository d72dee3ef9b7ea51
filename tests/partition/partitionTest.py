#!/usr/bin/python3
"""A mosaic built as a partitioned store by scripts/mosaic.py on a
LocalCluster shows the same map as the same images ingested and published by
one process into one store: the same tiles at every quadtree path (the
same bytes below the partition level, within JPEG tolerance at it and above),
the same published documents by the same walk. A worker killed during an
ingest task changes nothing (Dask runs the task again), a partition built
again gives the same bytes, and an image added later rebuilds only the
partitions it reaches. The images include overlapping scenes of three
resolutions across partition borders, in both orders (finer over coarser,
coarser over finer), scenes across the antimeridian, in longitude and
latitude and in UTM, and a scene placed by ground control points. Elevation images (--dem) give a partitioned height
field with the tiles and documents of one height store.

    tests/partition/partitionTest.py BUILD_DIR"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from osgeo import gdal, osr

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import maptrees  # noqa: E402
import mosaic  # noqa: E402

LEVEL = 2
PER_UNIT = 4096  # pixels across the unit square: the images land at level 4
# Mean and largest sample difference allowed at and above the partition
# level, where the single store's tiles went through more JPEG round trips.
MEAN_TOLERANCE = 1.0
MAX_TOLERANCE = 48

# (column, row) of the top-left pixel among PER_UNIT, width, height and,
# for scenes of another resolution, their own pixels across the unit square
# (column and row then count those). Borders of the level-2 partitions lie
# at 1024, 2048 and 3072 of PER_UNIT.
IMAGES = [
    (900, 700, 400, 300),    # across x = 1024
    (1900, 1950, 300, 200),  # across x = 2048 and y = 2048
    (200, 200, 300, 250),
    (2980, 980, 200, 200),   # across x = 3072 and y = 1024
    (3980, 2500, 240, 150),  # across the antimeridian: its last 124 columns land at x = 0
    # Overlapping scenes of three resolutions across x = 1024 and y = 1024:
    # a coarse one (level 3) that extends past the partitions, a fine one
    # (level 5) over it, then a coarse one again over the fine one.
    (300, 300, 300, 260, 2048),
    (1800, 1640, 400, 300, 8192),
    (430, 400, 100, 60, 2048),
]
LATER = (1000, 3000, 120, 180)  # across x = 1024, and y = 3072
# A UTM zone 60 scene across the antimeridian, 12 by 9 km at 30 m: warped
# to longitudes past 180, its eastern part lands at x = 0.
UTM_ACROSS = ([812000, 30, 0, 8100000, 0, -30], 32760, 400, 300)
# A UTM zone 33 scene georeferenced by ground control points alone (their
# own system), across y = 1024 at 15 E 45 N.
UTM_GCPS = ([(500000, 5000000, 0, 0), (512000, 5000000, 400, 0), (500000, 4991000, 0, 300),
             (512000, 4991000, 400, 300)], 32633, 400, 300)


def make_image(path, col, row, w, h, per_unit=PER_UNIT, seed=0):
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:h, 0:w]
    ds = gdal.GetDriverByName("GTiff").Create(path, w, h, 3, gdal.GDT_Byte, ["TILED=YES"])
    dx, dy = 360.0 / per_unit, 180.0 / per_unit
    ds.SetGeoTransform([-180 + col * dx, dx, 0, 90 - row * dy, 0, -dy])
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    ds.SetProjection(srs.ExportToWkt())
    for b in range(3):
        a = (xx * (b + 1) + yy * (3 - b) + seed * 40 + rng.integers(0, 30, size=(h, w))) % 256
        ds.GetRasterBand(b + 1).WriteArray(a.astype(np.uint8))
    ds = None


def make_projected(path, georeferencing, epsg, w, h, seed):
    """georeferencing: a geotransform, or (easting, northing, column, row)
    ground control points."""
    rng = np.random.default_rng(seed)
    ds = gdal.GetDriverByName("GTiff").Create(path, w, h, 3, gdal.GDT_Byte, ["TILED=YES"])
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(epsg)
    if isinstance(georeferencing[0], tuple):
        ds.SetGCPs([gdal.GCP(e, n, 0, c, r) for e, n, c, r in georeferencing], srs.ExportToWkt())
    else:
        ds.SetGeoTransform(georeferencing)
        ds.SetProjection(srs.ExportToWkt())
    for b in range(3):
        ds.GetRasterBand(b + 1).WriteArray(rng.integers(0, 256, size=(h, w)).astype(np.uint8))
    ds = None


# Elevation images over two of the colour ones, at a quarter of their
# resolution (their finest tiles of 32 samples at level 5).
DEMS = [(225, 175, 100, 75), (475, 487, 75, 50)]  # in units of PER_UNIT / 4


def make_dem(path, col, row, w, h, seed):
    yy, xx = np.mgrid[0:h, 0:w]
    ds = gdal.GetDriverByName("GTiff").Create(path, w, h, 1, gdal.GDT_Int16)
    dx, dy = 4 * 360.0 / PER_UNIT, 4 * 180.0 / PER_UNIT
    ds.SetGeoTransform([-180 + col * dx, dx, 0, 90 - row * dy, 0, -dy])
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    ds.SetProjection(srs.ExportToWkt())
    ds.GetRasterBand(1).WriteArray((xx * 7 + yy * 5 + seed * 300).astype(np.int16))
    ds = None


def compare_heights(build, work, dems, store, www, failures):
    """The partitioned heights against one height store of the same DEMs:
    the same tiles below the partition level, byte for byte, and within a
    metre at and above it; the same published walk."""
    single = os.path.join(work, "single-heights")
    subprocess.run([build + "/tilefeed/tilefeed", "-q", "--height", "-g", "--store", single] + dems, check=True,
                   stdout=subprocess.DEVNULL)
    a = maptrees.store_tiles(single)
    b, top_k, level = maptrees.partitioned_tiles(os.path.join(store, "heights"))
    if set(a) != set(b):
        failures.append("height tile paths differ: %s" % sorted(set(a) ^ set(b)))
        return
    for path in sorted(a):
        if len(path) > level and a[path] != b[path]:
            failures.append("height tile %s below the partition level differs" % (path,))
        elif len(path) <= level:
            worst = maptrees.height_difference(a[path], b[path])
            if worst > 1:
                failures.append("height tile %s differs by %d" % (path, worst))
    single_www = os.path.join(work, "single-heights-www")
    for d in (single_www + "/texture", single_www + "/heightfield", work + "/empty-texture"):
        os.makedirs(d)
    subprocess.run([build + "/tilepublish/tilepublish", "/", single_www + "/", work + "/empty-texture", single],
                   check=True, stdout=subprocess.DEVNULL)
    docs_a = maptrees.published_walk(os.path.join(single_www, "heightfield", "0.mxml"))
    docs_b = maptrees.published_walk(os.path.join(www, "heightfield", "0.mxml"))
    if set(docs_a) != set(docs_b) or len(docs_a) != len(a):
        failures.append("published height walks reach different paths")
        return
    for path in docs_a:
        if docs_a[path][:3] != docs_b[path][:3] or (len(path) > level and docs_a[path][3] != docs_b[path][3]):
            failures.append("height document %s differs" % (path,))


def tree_hash(path):
    h = hashlib.sha256()
    for root, dirs, files in sorted(os.walk(path)):
        dirs.sort()
        for name in sorted(files):
            full = os.path.join(root, name)
            h.update(os.path.relpath(full, path).encode())
            with open(full, "rb") as f:
                h.update(f.read())
    return h.hexdigest()


def partition_hashes(store):
    return {p: tree_hash(os.path.join(store, "parts", str(p[1]), str(p[2])))
            for p in maptrees.partitions(store, LEVEL)}


def single_process(build, work, images, name):
    store = os.path.join(work, name + "-store")
    www = os.path.join(work, name + "-www")
    hf = os.path.join(work, name + "-hf")
    for d in (www + "/texture", www + "/heightfield", hf):
        os.makedirs(d)
    start = time.monotonic()
    subprocess.run([build + "/tilefeed/tilefeed", "-q", "-g", "--store", store] + images, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([build + "/tilepublish/tilepublish", "/", www + "/", store, hf], check=True,
                   stdout=subprocess.DEVNULL)
    return store, www, time.monotonic() - start


def compare(single_store, single_www, store, www, failures):
    single = maptrees.store_tiles(single_store)
    tiles, top_k, level = maptrees.partitioned_tiles(store)
    if set(single) != set(tiles):
        failures.append("tile paths differ: %s" % sorted(set(single) ^ set(tiles)))
        return
    for path, payload in top_k.items():
        if payload != tiles[path]:
            failures.append("top tile %s is no copy of its partition root" % (path,))
    for path in sorted(single):
        a, b = single[path], tiles[path]
        if len(path) > level:
            if a != b:
                failures.append("tile %s below the partition level differs" % (path,))
        elif maptrees.header(a)[2:] != maptrees.header(b)[2:]:
            failures.append("tile %s: header %s against %s" % (path, maptrees.header(a), maptrees.header(b)))
        else:
            mean = maptrees.mean_difference(a[32:], b[32:])
            worst = maptrees.max_difference(a[32:], b[32:])
            if mean > MEAN_TOLERANCE or worst > MAX_TOLERANCE:
                failures.append("tile %s: mean difference %.3f, largest %d" % (path, mean, worst))
    docs_a = maptrees.published_walk(os.path.join(single_www, "texture", "0.mxml"))
    docs_b = maptrees.published_walk(os.path.join(www, "texture", "0.mxml"))
    if set(docs_a) != set(docs_b):
        failures.append("published walks reach different paths")
        return
    for path in docs_a:
        a, b = docs_a[path], docs_b[path]
        if a[:3] != b[:3]:
            failures.append("document %s: %s against %s" % (path, a[:3], b[:3]))
        elif len(path) > LEVEL and a[3] != b[3]:
            failures.append("document %s below the partition level differs" % (path,))
        elif len(path) <= LEVEL and maptrees.mean_difference(a[3], b[3]) > MEAN_TOLERANCE:
            failures.append("document %s differs beyond JPEG tolerance" % (path,))
    if len(docs_a) != len(single):
        failures.append("%d documents for %d tiles" % (len(docs_a), len(single)))


def main():
    build = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="partitionTest.")
    failures = []
    try:
        images = []
        for i, layout in enumerate(IMAGES + [LATER]):
            images.append(os.path.join(work, "image%d.tif" % i))
            make_image(images[-1], *layout, seed=i + 1)
        first, later = images[:-1], images[-1]
        first.append(os.path.join(work, "utm-across.tif"))
        make_projected(first[-1], *UTM_ACROSS, seed=len(images) + 1)
        first.append(os.path.join(work, "utm-gcps.tif"))
        make_projected(first[-1], *UTM_GCPS, seed=len(images) + 2)

        # A global grid over longitudes 0..360 reaches every partition: its
        # western half lies past 180 (its pixels there: tilefeedGdalTest).
        world = os.path.join(work, "world-0-360.tif")
        make_image(world, 256, 0, 512, 512, per_unit=512)
        every = [(x, y) for x in range(1 << LEVEL) for y in range(1 << LEVEL)]
        if mosaic.touched_partitions(mosaic.footprint(world)[0], LEVEL) != every:
            failures.append("a global grid over longitudes 0..360 does not reach every partition")

        single_store, single_www, single_time = single_process(build, work, first, "single")
        store, www = os.path.join(work, "mosaic"), os.path.join(work, "www")
        os.environ.update(REAL_TILEFEED=build + "/tilefeed/tilefeed", KILL_PARTITION="%d/1/0" % LEVEL,
                          KILL_MARK=os.path.join(work, "killed"))
        common = ["--store", store, "--www", www, "--level", str(LEVEL), "--workers", "3", "-q",
                  "--tilepublish", build + "/tilepublish/tilepublish"]
        start = time.monotonic()
        status = mosaic.main(common + ["--tilefeed", os.path.join(HERE, "killWorker.sh")] + first)
        cluster_time = time.monotonic() - start
        if status != 0:
            raise SystemExit("partition test: FAILED: the mosaic ended with status %d" % status)
        if not os.path.isdir(os.environ["KILL_MARK"]):
            failures.append("no worker was killed")
        if any(".build-" in d for _, ds, _ in os.walk(store) for d in ds):
            failures.append("a half-built directory was left behind")
        compare(single_store, single_www, store, www, failures)

        # A record written before the driver's footprints followed tilefeed's
        # placement (none of them "footprints") makes a re-run build nothing:
        # the images are where they were.
        with open(os.path.join(store, "images.json")) as f:
            record = json.load(f)
        del record["footprints"]
        for entry in record["images"]:
            # (None: the earlier driver refused the image.)
            entry["rect"] = mosaic.legacy_footprint(entry["path"]) or entry["rect"]
        with open(os.path.join(store, "images.json"), "w") as f:
            json.dump(record, f)
        inodes = {p: os.stat(os.path.join(store, "parts", str(p[1]), str(p[2]))).st_ino
                  for p in maptrees.partitions(store, LEVEL)}
        mosaic.main(common + ["--tilefeed", build + "/tilefeed/tilefeed"] + first)
        if any(os.stat(os.path.join(store, "parts", str(p[1]), str(p[2]))).st_ino != inode
               for p, inode in inodes.items()):
            failures.append("a re-run over a record of the earlier footprints built partitions again")

        # A partition built again gives the same bytes.
        before = partition_hashes(store)
        subprocess.run([build + "/tilefeed/tilefeed", "-q", "-g", "--store", store, "--partition",
                        "%d/1/0" % LEVEL] + first, check=True, stdout=subprocess.DEVNULL)
        if partition_hashes(store) != before:
            failures.append("a rebuilt partition differs")

        # One image more: only the partitions it reaches are built again.
        reached = set(mosaic.touched_partitions(mosaic.footprint(later)[0], LEVEL))
        mosaic.main(common + ["--tilefeed", build + "/tilefeed/tilefeed"] + first + [later])
        after = partition_hashes(store)
        for p, digest in before.items():
            if (p[1], p[2]) not in reached and after.get(p) != digest:
                failures.append("partition %s changed though the new image misses it" % (p,))
        if not any((p[1], p[2]) in reached and after.get(p) != before.get(p) for p in after):
            failures.append("no partition changed for the new image")
        single2_store, single2_www, _ = single_process(build, work, first + [later], "single2")
        compare(single2_store, single2_www, store, www, failures)

        # Heights partitioned like colour: --dem images into STORE/heights.
        dems = []
        for i, layout in enumerate(DEMS):
            dems.append(os.path.join(work, "dem%d.tif" % i))
            make_dem(dems[-1], *layout, seed=i + 1)
        dem_store, dem_www = os.path.join(work, "dem-mosaic"), os.path.join(work, "dem-www")
        dem_common = ["--store", dem_store, "--www", dem_www, "--level", str(LEVEL), "--workers", "3", "-q",
                      "--tilepublish", build + "/tilepublish/tilepublish", "--tilefeed",
                      build + "/tilefeed/tilefeed"]
        if mosaic.main(dem_common + ["--dem", dems[0], "--dem", dems[1]]) != 0:
            failures.append("the DEM mosaic failed")
        else:
            compare_heights(build, work, dems, dem_store, dem_www, failures)

        print("partition test: LocalCluster (3 workers, one killed) build and publish %.2f s, "
              "one process %.2f s" % (cluster_time, single_time))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    print("partition test: %s" % ("FAILED" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
