#!/usr/bin/python3
"""Builds and publishes a mosaic of georeferenced images as a partitioned
store on a Dask cluster.

    scripts/mosaic.py --store DIR --www DEST [--level K] [--scheduler ADDR]
                      [--workers N] [--resident] [--dem IMAGE]... image...

The images' footprints (GDAL) give the level-K partitions they touch; one
ingest task per partition runs `tilefeed --partition K/X/Y` over the images
that reach it, then one publish task per partition `tilepublish --partition`,
then `tilefeed --top` and the top publish. Without --scheduler a LocalCluster
of worker processes on this machine runs them; with it, any Dask scheduler,
whose workers must see DIR, DEST and the images under the same paths.

Incremental: DIR/images.json records the images of earlier runs (path,
size, modification time, footprint). Every run takes the footprints of all
of them afresh: a new, changed or moved image rebuilds the partitions it
reaches and those it left (each from every image over it, in the order they
were first given), a partition no image reaches any more is removed, then
the top is rebuilt. Every task rebuilds its output from nothing beside its
place, under that partition's lock, and exchanges it in, so a task that
Dask retries after a worker died gives the same result. The driver holds
DIR/mosaic.lock for its whole run: a second run on the same store refuses
(or waits, with --wait), never merges. Each run takes the next generation
of DIR/fence and every build records it beside its partition: a build that
runs late (on a worker cut off from the scheduler, whose task ran again
elsewhere) and finds a later run's generation there is dropped, leaving the
partition as the later run made it."""

import argparse
import fcntl
import json
import math
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

try:
    from osgeo import gdal, osr
    gdal.UseExceptions()
except ImportError:
    gdal = osr = None

HERE = os.path.dirname(os.path.abspath(__file__))
DEBIAN_PYTHON = "/usr/bin/python3"
# Levels between the images' finest one and the partition level by default:
# a partition then holds up to 4^7 = 16,384 tiles at the finest level (and
# a third more above), 10^4 to 10^5 tiles, about half a minute of work on
# one machine at full coverage.
LEVELS_PER_PARTITION = 7
MAX_LEVEL = 20  # as tilefeed --partition takes
# The rule by which images.json's rectangles were found: 2, tilefeed's own
# placement (footprint); a record without it holds legacy_footprint's.
FOOTPRINTS = 2
# How tilefeed -g tells a grid in WGS 84 longitude/latitude, read as it lies:
# the same system whatever the order of its axes in the file.
SAME_AS_WGS84 = ["IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES", "CRITERION=EQUIVALENT"]


class MosaicError(Exception):
    """A failure the driver reports in one line before ending with status 1."""


def warped_view(ds, srs):
    """The grid tilefeed -g warps a projected image to: WGS 84 longitude and
    latitude, or, for a scene across the antimeridian (which the warp to
    -180..180 makes as wide as the world, or refuses when the scene is a
    few kilometres tall), longitudes 0..360 when that grid is the narrower;
    tilefeed then places its part past 180 a turn west. Raises RuntimeError
    when neither can be made."""
    def warp(target):
        try:
            return gdal.Warp("", ds, format="VRT", dstSRS=target, srcSRS=None if srs else "EPSG:4326")
        except RuntimeError:
            return None

    def span(view):
        return abs(view.GetGeoTransform()[1]) * view.RasterXSize

    view = warp("EPSG:4326")
    if view is None or span(view) > 180.0:
        # Only a grid of half the world or less: a world map's 0..360 grid
        # comes out short of 360 (GDAL samples the edges).
        around = warp("+proj=longlat +datum=WGS84 +lon_wrap=180 +no_defs")
        if around is not None and span(around) <= 180.0 and (view is None or span(around) < span(view)):
            view = around
    if view is None:
        raise RuntimeError("GDAL cannot reproject it to WGS 84 longitude/latitude")
    return view


def footprint(path, tile=256):
    """The image's rectangle in the unit square, as tilefeed -g places it:
    a north-up WGS 84 grid as it lies, anything else by the warp to WGS 84
    longitude/latitude. Widened by a pixel: planning may take a partition
    the image only nearly reaches (its task then finds nothing and leaves
    no partition), never miss one. Also the level of the image's finest
    tiles (`tile` pixels across one: 256 for colour, 32 for heights)."""
    try:
        ds = gdal.Open(path)
        if ds is None:
            raise RuntimeError("not a raster GDAL reads")
        geotransform = ds.GetGeoTransform(can_return_null=True)
        if geotransform is None and ds.GetGCPCount() == 0:
            raise MosaicError("%s: the image has no georeferencing" % path)
        wgs84 = osr.SpatialReference()
        wgs84.ImportFromEPSG(4326)
        # Ground control points carry a system of their own.
        srs = ds.GetSpatialRef() if geotransform is not None else ds.GetGCPSpatialRef()
        gt = geotransform
        north_up = gt is not None and gt[2] == 0 and gt[4] == 0 and gt[1] > 0 and gt[5] < 0
        if not (north_up and (srs is None or srs.IsSame(wgs84, SAME_AS_WGS84))):
            ds = warped_view(ds, srs)
            gt = ds.GetGeoTransform()
        w, h = ds.RasterXSize, ds.RasterYSize
    except RuntimeError as e:
        raise MosaicError("%s: %s" % (path, str(e).strip() or "cannot be read")) from None
    x = (gt[0] + 180.0) / 360.0
    y = (90.0 - gt[3]) / 180.0
    rw = gt[1] * w / 360.0
    rh = -gt[5] * h / 180.0
    if not (rw > 0 and rh > 0 and math.isfinite(rw) and math.isfinite(rh)):
        raise MosaicError("%s: the georeferencing gives no rectangle" % path)
    px, py = rw / w, rh / h
    finest = max(0, math.ceil(math.log2(max(1.0 / px, 1.0 / py) / tile)))
    return [x - px, y - py, rw + 2 * px, rh + 2 * py], finest


def legacy_footprint(path):
    """The rectangle an images.json without "footprints" recorded for the
    image: the driver then warped every image that GDAL's default
    comparison did not find WGS 84 (axis order included, so nearly every
    longitude/latitude GeoTIFF) with AutoCreateWarpedVRT, whose grid of
    square pixels gives a slightly different rectangle. Only for telling an
    unchanged image in such a record from a moved one, so that the first
    run after the change rebuilds nothing; None when that warp fails."""
    try:
        ds = gdal.Open(path)
        geotransform = ds.GetGeoTransform(can_return_null=True)
        wgs84 = osr.SpatialReference()
        wgs84.ImportFromEPSG(4326)
        srs = ds.GetSpatialRef()
        gt = geotransform
        north_up = gt is not None and gt[2] == 0 and gt[4] == 0 and gt[1] > 0 and gt[5] < 0
        if not (north_up and (srs is None or srs.IsSame(wgs84))):
            ds = gdal.AutoCreateWarpedVRT(ds, None, wgs84.ExportToWkt())
            gt = ds.GetGeoTransform()
        w, h = ds.RasterXSize, ds.RasterYSize
    except (RuntimeError, AttributeError):
        return None
    if w <= 0 or h <= 0:
        return None
    rw, rh = gt[1] * w / 360.0, -gt[5] * h / 180.0
    px, py = rw / w, rh / h
    return [(gt[0] + 180.0) / 360.0 - px, (90.0 - gt[3]) / 180.0 - py, rw + 2 * px, rh + 2 * py]


def pieces(rect):
    """The places of an image at rect, as tilefeed -g lays it: one crossing
    the antimeridian (x = 0 and x = 1 are both 180 degrees) also lies a
    turn west or east, where its part past the line lands; one a turn or
    more wide only where it leaves part of the square uncovered (a global
    grid over longitudes 0..360)."""
    x, y, w, h = rect
    narrow = w < 1.0
    if x < 1.0 < x + w and (narrow or x > 0.0):
        return [rect, [x - 1.0, y, w, h]]
    if x < 0.0 < x + w and (narrow or x + w < 1.0):
        return [rect, [x + 1.0, y, w, h]]
    return [rect]


def touched_partitions(rect, level):
    """(X, Y) of the level-K nodes whose rectangle the rectangle overlaps
    (strictly, as the map's insertion tests), at each of its places."""
    n = 1 << level
    touched = set()
    for x, y, w, h in pieces(rect):
        xs = range(max(0, math.floor(x * n)), min(n, math.ceil((x + w) * n)))
        ys = range(max(0, math.floor(y * n)), min(n, math.ceil((y + h) * n)))
        touched.update((i, j) for i in xs for j in ys)
    return sorted(touched)


def overlap(rect, level, x, y):
    """The area of rect (at each of its places) inside the level-K node (x, y)."""
    n = 1 << level
    area = 0.0
    for px, py, pw, ph in pieces(rect):
        w = min(px + pw, (x + 1) / n) - max(px, x / n)
        h = min(py + ph, (y + 1) / n) - max(py, y / n)
        area += max(0.0, w) * max(0.0, h)
    return area


def run(command, resident=False):
    """Runs one program of the tools; its failure fails the task (and Dask
    retries it). resident: through this worker's `tilefeed --serve`
    (ResidentPool), which forks the run from a process that has GDAL
    loaded already; the run is the same program, with the same locks,
    fences and bytes."""
    if resident:
        returncode, stderr = resident_pool().run(command)
    else:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        returncode, stderr = done.returncode, done.stderr
    if returncode != 0:
        # The program's name and its report: the command line (every image
        # over the partition) would bury it.
        raise RuntimeError("%s exited with %d: %s" % (os.path.basename(command[0]), returncode,
                                                      stderr.strip() or "(nothing on standard error)"))
    return returncode


class ResidentTilefeed:
    """One `tilefeed --serve` process of a worker and its pipes: a request
    is the run's arguments and the file for its standard error, the answer
    its exit status (tilefeed/requestServer.h)."""

    def __init__(self, program, directory):
        self.directory = directory
        self.process = subprocess.Popen([program, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def run(self, arguments):
        """(status, standard error) of one run; OSError when the server is
        gone (killed, or the program failed to start)."""
        fd, error_path = tempfile.mkstemp(prefix="tilefeed-", suffix=".err", dir=self.directory)
        os.close(fd)
        try:
            fields = [os.devnull, error_path] + list(arguments)
            self.process.stdin.write(b"".join(os.fsencode(f) + b"\0" for f in fields) + b"\0")
            self.process.stdin.flush()
            answer = self.process.stdout.readline()
            if not answer.endswith(b"\n") or not answer.strip().isdigit():
                raise OSError("tilefeed --serve ended (status %s)" % self.process.poll())
            with open(error_path, errors="replace") as f:
                return int(answer), f.read()
        finally:
            os.unlink(error_path)

    def close(self):
        """Ends the server (the end of its input) and reaps it, so that
        its runs' CPU time is the worker's children's."""
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class ResidentPool:
    """A worker's idle `tilefeed --serve` processes by program (path and
    file identity: a rebuilt program gets new servers), one per task the
    worker runs at once. Runs of any driver share them: each run is a
    process of its own. The driver ends the idle ones at its end
    (close_resident); a server also ends when its worker does (its input
    closes)."""

    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.Lock()
        self.idle = {}

    def run(self, command):
        st = os.stat(command[0])
        key = (command[0], st.st_dev, st.st_ino, st.st_mtime_ns)
        with self.lock:
            servers = self.idle.get(key, [])
            server = servers.pop() if servers else None
        try:
            if server is None:
                server = ResidentTilefeed(command[0], self.directory)
            result = server.run(command[1:])
        except OSError as e:  # it could not start, or it is gone: the task fails and is retried
            if server is not None:
                server.close()
            return 1, str(e)
        with self.lock:
            self.idle.setdefault(key, []).append(server)
        return result

    def close(self):
        with self.lock:
            servers = [server for servers in self.idle.values() for server in servers]
            self.idle = {}
        for server in servers:
            server.close()


def resident_pool():
    from distributed import get_worker
    worker = get_worker()
    # setdefault: two of the worker's threads may ask at once.
    return worker.__dict__.setdefault("_mosaic_resident_pool", ResidentPool(worker.local_directory))


def close_resident(dask_worker):
    """On every worker at the driver's end (Client.run): its idle servers
    end and are reaped. A server another run is using stays."""
    pool = dask_worker.__dict__.get("_mosaic_resident_pool")
    if pool is not None:
        pool.close()


def task_threads(requested):
    """The threads one task may use, decided on the worker that runs it: a
    worker's nthreads are the tasks it runs at once, a thread each, unless
    it was started with a "threads" resource (dask-worker --resources
    threads=T), which its tasks share. --threads on the driver overrides."""
    if requested:
        return requested
    from distributed import get_worker
    state = get_worker().state
    declared = state.total_resources.get("threads")
    return max(1, int(declared // max(1, state.nthreads))) if declared else 1


def partition_dir(store, partition):
    _, x, y = partition.split("/")
    return os.path.join(store, "parts", x, y)


def ingest(tilefeed, store, partition, images, threads, height=False, fence=0, resident=False):
    """True when the partition holds tiles afterwards; tilefeed removes it
    when no image reaches it after all (an edge on its border). fence: the
    run's generation (next_fence), so that this build, should it run late
    (on a worker cut off meanwhile), never replaces a later run's."""
    run([tilefeed, "-q", "--threads", str(task_threads(threads)), "--store", store, "--partition", partition]
        + (["--fence", str(fence)] if fence else []) + (["--height"] if height else []) + ["-g"] + images, resident)
    return os.path.exists(os.path.join(partition_dir(store, partition), "index.dat"))


def publish_partition(tilepublish, texture, www, heightfield, partition, threads, height, built):
    if not built:
        return 0  # no image reached it after all: nothing to publish
    return run([tilepublish, "--threads", str(task_threads(threads)), "--partition", partition]
               + (["--height"] if height else []) + ["/", www, texture, heightfield])


def rebuild_top(tilefeed, store, height=False, *_after):
    return run([tilefeed, "-q", "--top", "--store", store] + (["--height"] if height else []))


def publish_top(tilepublish, base_url, texture, www, heightfield, threads, *_after):
    return run([tilepublish, "--threads", str(task_threads(threads)), base_url, www, texture, heightfield])


def image_key(path):
    try:
        st = os.stat(path)
    except OSError as e:
        raise MosaicError("%s: %s" % (path, e.strerror)) from None
    return [st.st_size, st.st_mtime_ns]


def read_record(store):
    path = os.path.join(store, "images.json")
    try:
        with open(path) as f:
            record = json.load(f)
        return record
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as e:
        raise MosaicError("%s: cannot be read: %s" % (path, e)) from None


def choose_level(finest):
    return max(1, min(MAX_LEVEL, finest - LEVELS_PER_PARTITION))


# The two maps a mosaic may hold: the record's list of their images, the
# pixels across a tile (for the level choice), where the partitioned store
# lies below STORE and where its documents are published.
LAYERS = (
    ("colour", {"record": "images", "tile": 256, "store": "", "www": "texture", "height": False}),
    ("heights", {"record": "dem", "tile": 32, "store": "heights", "www": "heightfield", "height": True}),
)


def layer_store(store, layer):
    return os.path.join(store, layer["store"]) if layer["store"] else store


def plan(store, images, level, forget=(), dems=()):
    """The mosaic's images (recorded ones first, then new ones in the order
    given) of each layer, each with its current key and footprint, and what
    to do: {"K/X/Y": [images over it]} for every partition a new, changed
    or moved image reaches or left, and the partitions among those that no
    image reaches any more (to remove). The level is the record's, or
    `level`, or the one chosen from the images' finest level. Images in
    `forget` leave the mosaic: the partitions they reached are rebuilt
    without them."""
    record = read_record(store) or {}
    legacy = bool(record) and record.get("footprints") != FOOTPRINTS
    recorded_level = record.get("level")
    if level is not None and recorded_level is not None and level != recorded_level:
        raise MosaicError("%s is partitioned at level %d, not %d" % (store, recorded_level, level))
    forget = {os.path.abspath(p) for p in forget}
    recorded = {e["path"] for name, layer in LAYERS for e in record.get(layer["record"], [])}
    for path in sorted(forget - recorded):
        raise MosaicError("%s: --forget names an image the store does not record" % path)
    given = {"colour": images, "heights": dems}
    layers = {}
    finest = 0
    for name, layer in LAYERS:
        known = {entry["path"]: entry for entry in record.get(layer["record"], [])}
        paths = [e["path"] for e in record.get(layer["record"], []) if e["path"] not in forget]
        for path in [os.path.abspath(p) for p in given[name]]:
            if path not in known and path not in paths and path not in forget:
                paths.append(path)
        current = []
        density = {}  # tiles per unit area at each image's finest level
        for path in paths:
            key = image_key(path)
            rect, image_finest = footprint(path, layer["tile"])
            finest = max(finest, image_finest)
            current.append({"path": path, "key": key, "rect": rect})
            density[path] = 4.0 ** image_finest
        layers[name] = {"known": known, "current": current, "old": record.get(layer["record"], []),
                        "density": density}
    chosen = False
    if recorded_level is not None:
        level = recorded_level
    elif level is None:
        level = choose_level(finest)
        chosen = True
    for name, layer in LAYERS:
        state = layers[name]
        known, current = state["known"], state["current"]
        todo = {}
        for entry in current:
            old = known.get(entry["path"])
            if old is not None and old["key"] == entry["key"] and (
                    old["rect"] == entry["rect"] or
                    (legacy and old["rect"] == legacy_footprint(entry["path"]))):
                continue
            reached = set(touched_partitions(entry["rect"], level))
            if old is not None:
                reached.update(touched_partitions(old["rect"], level))
            todo[entry["path"]] = reached
        for path in forget & set(known):
            todo[path] = set(touched_partitions(known[path]["rect"], level))
        tasks, removals, work = {}, [], {}
        for (x, y) in sorted(set().union(*todo.values()) if todo else ()):
            over = [e for e in current if (x, y) in touched_partitions(e["rect"], level)]
            partition = "%d/%d/%d" % (level, x, y)
            if over:
                tasks[partition] = [e["path"] for e in over]
                work[partition] = sum(overlap(e["rect"], level, x, y) * state["density"][e["path"]] for e in over)
            else:
                removals.append(partition)
        state.update(todo=todo, tasks=tasks, removals=removals, work=work)
    return {"level": level, "chosen": chosen, "finest": finest, "record": record, "layers": layers}


def fsync_directory(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def unique_suffix():
    return "%s-%d-%s" % (socket.gethostname().replace("/", "_"), os.getpid(), uuid.uuid4().hex[:16])


def write_record(store, record):
    """images.json replaced whole: a temporary of this run's own name,
    synced, renamed over, the directory synced."""
    path = os.path.join(store, "images.json")
    temporary = "%s.tmp-%s" % (path, unique_suffix())
    try:
        with open(temporary, "w") as f:
            json.dump(record, f, indent=1)
            f.flush()
            os.fsync(f.fileno())
        os.rename(temporary, path)
        fsync_directory(store)
    except OSError as e:
        raise MosaicError("%s: cannot be written: %s" % (path, e.strerror)) from None


FENCE_START = "maptree build fence "
COUNTER_START = "maptree fence counter "


def replace_small_file(path, text):
    """path replaced whole by text: a temporary of this process's own name,
    synced, renamed over, the directory synced."""
    temporary = "%s.tmp-%s" % (path, unique_suffix())
    try:
        with open(temporary, "w") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.rename(temporary, path)
        fsync_directory(os.path.dirname(path))
    except OSError as e:
        raise MosaicError("%s: cannot be written: %s" % (path, e.strerror)) from None


def read_number_file(path, start):
    """The number in a one-line file "START N"; 0 when there is none."""
    try:
        with open(path) as f:
            text = f.read(64)
    except FileNotFoundError:
        return 0
    except OSError as e:
        raise MosaicError("%s: cannot be read: %s" % (path, e.strerror)) from None
    number = text[len(start):-1]
    if not text.startswith(start) or not text.endswith("\n") or not number.isdigit():
        raise MosaicError("%s: not one of ours" % path)
    return int(number)


def next_fence(store):
    """The generation of this run: one more than the last run's, on disk
    before any task of this run starts (the driver holds the store, so no
    other run takes one meanwhile). Builds record it beside their partition
    (tilefeed --fence) and a build for a lower one is dropped."""
    path = os.path.join(store, "fence")
    fence = read_number_file(path, COUNTER_START) + 1
    replace_small_file(path, "%s%d\n" % (COUNTER_START, fence))
    return fence


def retire(path, fence=0):
    """Removes the partition directory at path the way tilefeed removes one
    no image reaches: under the lock beside it, renamed aside (to a build
    name, which the next build there clears should the removal not
    finish), the parent synced, then the tree removed. Nothing there is
    fine. With fence, the removal claims it first as tilefeed --fence does,
    so that a late build of an earlier run does not bring the partition
    back."""
    parent = os.path.dirname(path)
    if not os.path.isdir(parent):
        return
    fd = os.open(path + ".lock", os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX)
        if fence and read_number_file(path + ".fence", FENCE_START) < fence:
            replace_small_file(path + ".fence", "%s%d\n" % (FENCE_START, fence))
        if not os.path.lexists(path):
            return
        aside = "%s.build-%s" % (path, unique_suffix())
        os.rename(path, aside)
        fsync_directory(parent)
        shutil.rmtree(aside)
    except OSError as e:
        raise MosaicError("%s: cannot be removed: %s" % (path, e.strerror)) from None
    finally:
        os.close(fd)


class StoreLock:
    """The driver's hold on the store for its whole run: an exclusive POSIX
    record lock on STORE/mosaic.lock (the kind NFS keeps too), so that a
    second driver never reads images.json, builds, and writes it back
    around the first one's run. The file names the holder, for the message
    the second one gives."""

    def __init__(self, store, wait):
        path = os.path.join(store, "mosaic.lock")
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.lockf(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            holder = os.pread(self.fd, 200, 0).decode(errors="replace").strip() or "unknown"
            if not wait:
                os.close(self.fd)
                raise MosaicError("%s is being built by another mosaic run (%s); not started "
                                  "(--wait waits for it)" % (store, holder)) from None
            print("mosaic: %s is being built by another mosaic run (%s); waiting" % (store, holder),
                  file=sys.stderr, flush=True)
            fcntl.lockf(self.fd, fcntl.LOCK_EX)
        os.ftruncate(self.fd, 0)
        os.pwrite(self.fd, ("host %s pid %d\n" % (socket.gethostname(), os.getpid())).encode(), 0)

    def release(self):
        # The holder's name stays in the file: only the lock tells whether
        # anyone holds it.
        os.close(self.fd)


def build(args, connect):
    try:
        os.makedirs(args.store, exist_ok=True)
    except OSError as e:
        raise MosaicError("%s: %s" % (args.store, e.strerror)) from None
    lock = StoreLock(args.store, args.wait)
    try:
        return build_locked(args, connect)
    finally:
        lock.release()


def failure_line(future):
    """The first line of what a task raised: the program's own report."""
    try:
        text = str(future.exception())
    except Exception as e:  # the scheduler lost it: say so
        text = str(e)
    return text.strip().splitlines()[0] if text.strip() else type(future.exception()).__name__


def build_locked(args, connect):
    for sub in ("texture", "heightfield"):
        os.makedirs(os.path.join(args.www, sub), exist_ok=True)
    p = plan(args.store, args.images, args.level, args.forget, args.dem)
    level = p["level"]
    if p["chosen"]:
        print("mosaic: level %d chosen (the images' finest tiles are at level %d: partitions of up to %d tiles "
              "there); --level overrides" % (level, p["finest"], 4 ** max(0, p["finest"] - level)))
    heights = p["layers"]["heights"]
    if (heights["current"] or heights["old"]) and args.heightfield:
        raise MosaicError("--heightfield names an ordinary height store; a mosaic with --dem images keeps its "
                          "heights in %s" % os.path.join(args.store, "heights"))
    if not any(state["tasks"] or state["removals"] for state in p["layers"].values()) and \
            p["record"].get("top") == "current":
        return None
    client, close = connect()
    try:
        return run_plan(args, client, p)
    finally:
        if args.resident:
            try:
                client.run(close_resident)
            except Exception:  # a worker gone meanwhile: its servers went with it
                pass
        close()


def submit(client, function, *args, **kwargs):
    """client.submit, called from this small function: with every task
    Dask keeps the source of the function that submits it (for its
    dashboard), and reading run_plan's took about 5 ms a task."""
    return client.submit(function, *args, **kwargs)


def run_plan(args, client, p):
    from distributed import wait
    level, layers = p["level"], p["layers"]
    www = args.www.rstrip("/") + "/"
    has = {name: bool(layers[name]["current"] or layers[name]["old"]) for name, _ in LAYERS}
    # The stores tilepublish is given: a layer without images is an empty
    # ordinary store (STORE/texture, or STORE/heightfield unless
    # --heightfield names one).
    texture = args.store if has["colour"] else os.path.join(args.store, "texture")
    heightfield = os.path.join(args.store, "heights") if has["heights"] else \
        (args.heightfield or os.path.join(args.store, "heightfield"))
    for path in (texture, heightfield):
        os.makedirs(path, exist_ok=True)
    # Keys name the store and the plan, and this run: the scheduler gives a
    # key's result to whoever asks for that key, so two runs (another
    # store, or this one's next run) must never ask for the same one.
    from dask.base import tokenize
    token = tokenize(args.store, args.www, {name: (s["tasks"], s["removals"]) for name, s in layers.items()},
                     socket.gethostname(), os.getpid(), uuid.uuid4().hex)
    fence = next_fence(args.store)
    submitted = []  # (layer name, partition, ingest, publish)
    # The largest partitions first (by the tiles their images make there),
    # each publish as soon as its ingest ends: the last tasks to start are
    # then the short ones, and the workers finish together.
    order = sorted(((layers[name]["work"][partition], name, partition) for name, _ in LAYERS
                    for partition in layers[name]["tasks"]), reverse=True)
    priority = {(name, partition): len(order) - rank for rank, (_, name, partition) in enumerate(order)}
    # Sent in that order too: the first workers free start on them while
    # the rest are sent.
    layer_of = dict(LAYERS)
    for _, name, partition in order:
        layer = layer_of[name]
        store = layer_store(args.store, layer)
        images = layers[name]["tasks"][partition]
        key = "%s-%s-%s" % (name, partition.replace("/", "-"), token)
        rank = priority[(name, partition)]
        i = submit(client, ingest, args.tilefeed, store, partition, images, args.threads, layer["height"],
                   fence, args.resident, key="ingest-" + key, retries=args.retries, pure=False, priority=rank)
        u = submit(client, publish_partition, args.tilepublish, texture, www, heightfield, partition,
                   args.threads, layer["height"], i, key="publish-" + key, retries=args.retries,
                   pure=False, priority=rank)
        submitted.append((name, partition, i, u))
    # Reported by layer and partition, as planned.
    place = {(name, partition): n for n, (name, partition) in
             enumerate((name, partition) for name, _ in LAYERS for partition in layers[name]["tasks"])}
    submitted.sort(key=lambda entry: place[(entry[0], entry[1])])
    futures = [f for (_, _, i, u) in submitted for f in (i, u)]
    if futures and not args.quiet:
        from distributed import progress
        progress(futures)
        print()
    # The top needs the partitions, not their documents: it is rebuilt
    # while the last publishes run. Partitions no image reaches any more go
    # from the store before the top is rebuilt without them, and from the
    # published files only after the published top stops linking to them.
    wait([i for (_, _, i, _) in submitted])
    removed = []
    for name, layer in LAYERS:
        for partition in layers[name]["removals"]:
            retire(partition_dir(layer_store(args.store, layer), partition), fence)
            removed.append((name, layer, partition))
    # On the first worker free: the top's documents wait for it.
    tops = [submit(client, rebuild_top, args.tilefeed, layer_store(args.store, layer), layer["height"],
                   key="top-%s-%s" % (name, token), retries=args.retries, pure=False, priority=len(order) + 1)
            for name, layer in LAYERS if has[name]]
    wait(futures + tops)
    # After every partition's documents: the top's link to them. Sent
    # before the results are looked at, which takes the scheduler's time.
    top_publish = submit(client, publish_top, args.tilepublish, args.base_url, texture, www, heightfield,
                         args.threads, *tops, key="publish-top-" + token, retries=args.retries, pure=False)
    failed = {name: set() for name, _ in LAYERS}
    finished = []
    for name, partition, i, u in submitted:
        for future in (i, u):
            if future.status != "finished":
                print("mosaic: %s%s: %s" % ("heights " if name == "heights" else "", partition,
                                            failure_line(future)), file=sys.stderr)
                failed[name].add(partition)
                break
        else:
            finished.append((name, partition, i))
    # One request for every result, not one each.
    filled = client.gather([i for (_, _, i) in finished])
    built = [("heights " if name == "heights" else "") + partition
             for (name, partition, _), has_tiles in zip(finished, filled) if has_tiles]
    wait([top_publish])
    top_ok = True
    for future in tops + [top_publish]:
        if future.status != "finished":
            print("mosaic: %s: %s" % ("the top's documents" if future is top_publish else "the top",
                                      failure_line(future)), file=sys.stderr)
            top_ok = False
            break
    if top_ok:
        for name, layer, partition in removed:
            _, x, y = partition.split("/")
            retire(os.path.join(args.www, layer["www"], "p", x, y))
    # The record takes an image's new state only when every partition it
    # reaches or left was built; the others keep what was recorded (a new
    # one stays out), so that the next run takes them up again. A forgotten
    # image whose partitions failed stays recorded likewise.
    record = {"level": level, "top": "current" if top_ok else "stale", "footprints": FOOTPRINTS}
    for name, layer in LAYERS:
        state = layers[name]
        old = {e["path"]: e for e in state["old"]}
        current = {e["path"]: e for e in state["current"]}
        entries = []
        for path in [e["path"] for e in state["old"]] + [e["path"] for e in state["current"] if e["path"] not in old]:
            if failed[name] & {"%d/%d/%d" % (level, x, y) for (x, y) in state["todo"].get(path, ())}:
                if path in old:
                    entries.append(old[path])
            elif path in current:
                entries.append(current[path])
        if entries or name == "colour":
            record[layer["record"]] = entries
    write_record(args.store, record)
    count = sum(len(failed[name]) for name in failed)
    if count or not top_ok:
        raise MosaicError("%d of %d partitions failed%s; images.json records what was built" %
                          (count, len(submitted), "" if top_ok else ", and the top"))
    return built, [("heights " if name == "heights" else "") + partition for name, _, partition in removed]


def make_parser():
    parser = argparse.ArgumentParser(
        prog="mosaic.py", description=__doc__.split("\n\n")[0],
        epilog="The store's record (STORE/images.json) keeps every image of earlier runs: a run builds only "
               "what new, changed or moved images reach. Needs Debian's python3-gdal and python3-distributed "
               "(a Python without them re-runs this under /usr/bin/python3).")
    parser.add_argument("--store", required=True, help="the partitioned store directory")
    parser.add_argument("--www", required=True,
                        help="the published directory (texture/ and heightfield/ are created in it)")
    parser.add_argument("--level", type=int,
                        help="the partition level K, 1 to %d (default: the store's, or %d levels above the "
                             "images' finest, printed)" % (MAX_LEVEL, LEVELS_PER_PARTITION))
    parser.add_argument("--heightfield", help="an ordinary height field store to publish (default: the --dem "
                                              "images' partitioned one in STORE/heights, else an empty one in "
                                              "STORE/heightfield)")
    parser.add_argument("--dem", action="append", default=[], metavar="IMAGE",
                        help="an elevation image (one band of metres, any raster GDAL reads) for the height "
                             "field, partitioned like the colour in STORE/heights; may be given more than once")
    parser.add_argument("--base-url", default="/", help="the base URL written into service.sxml (default /)")
    parser.add_argument("--scheduler", help="address of a Dask scheduler (default: a LocalCluster)")
    parser.add_argument("--workers", type=int, default=4, help="LocalCluster worker processes (default 4)")
    parser.add_argument("--threads", type=int, default=0,
                        help="threads per task (default: from the worker that runs it: one per task, or its "
                             "\"threads\" resource shared by its tasks)")
    parser.add_argument("--resident", action="store_true",
                        help="each worker keeps a tilefeed --serve process for every task it runs at once and "
                             "forks each build from it: GDAL then loads once per worker rather than once per "
                             "partition (about 70 ms of CPU each); the builds, locks and fences are the same. "
                             "A --tilefeed wrapper script would see --serve alone, not the builds")
    parser.add_argument("--retries", type=int, default=3, help="times Dask runs a failed task again (default 3)")
    parser.add_argument("--wait", action="store_true",
                        help="wait while another mosaic run builds the same store (default: refuse)")
    parser.add_argument("--tilefeed", default=os.path.join(HERE, "..", "build", "tilefeed", "tilefeed"),
                        help="the tilefeed program (default: build/tilefeed/tilefeed beside this script)")
    parser.add_argument("--tilepublish", default=os.path.join(HERE, "..", "build", "tilepublish", "tilepublish"),
                        help="the tilepublish program (default: build/tilepublish/tilepublish)")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    parser.add_argument("-v", "--verbose", action="store_true", help="Dask's own log lines on standard error")
    parser.add_argument("--forget", action="append", default=[], metavar="IMAGE",
                        help="take a recorded image out of the mosaic (one deleted, say): the partitions it "
                             "reached are rebuilt without it; may be given more than once")
    parser.add_argument("images", nargs="*", help="georeferenced rasters GDAL reads (the recorded ones need not "
                                                  "be named again)")
    return parser


def parse_arguments(argv):
    parser = make_parser()
    args = parser.parse_args(argv)
    if not args.images and not args.forget and not args.dem:
        parser.error("no images")
    if args.level is not None and not 1 <= args.level <= MAX_LEVEL:
        parser.error("--level takes 1 to %d" % MAX_LEVEL)
    if args.threads < 0 or args.retries < 0 or args.workers < 1:
        parser.error("--threads and --retries take 0 or more, --workers 1 or more")
    return args


def missing_modules():
    missing = [] if gdal is not None else ["osgeo (python3-gdal)"]
    try:
        import distributed  # noqa: F401
    except ImportError:
        missing.append("distributed (python3-distributed)")
    return missing


def main(argv=None):
    args = parse_arguments(argv)
    missing = missing_modules()
    if missing:
        # Another Python (a virtual environment, python3 -S): Debian's has them.
        if argv is None and os.access(DEBIAN_PYTHON, os.X_OK) and not os.environ.get("MOSAIC_REEXECUTED"):
            os.environ["MOSAIC_REEXECUTED"] = "1"
            os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON, os.path.abspath(__file__)] + sys.argv[1:])
        print("mosaic: this Python (%s) lacks %s: run it with %s or install Debian's packages" %
              (sys.executable, " and ".join(missing), DEBIAN_PYTHON), file=sys.stderr)
        return 1
    args.store = os.path.abspath(args.store)
    args.www = os.path.abspath(args.www)
    args.tilefeed = os.path.abspath(args.tilefeed)
    args.tilepublish = os.path.abspath(args.tilepublish)
    args.heightfield = os.path.abspath(args.heightfield) if args.heightfield else None
    import logging
    import dask
    if not args.verbose:
        # Failures are reported below, one line each; the scheduler's and
        # workers' own lines (a restarted worker, connections closed at the
        # end) would bury them.
        dask.config.set({"logging.distributed": "critical"})
        logging.getLogger("distributed").setLevel(logging.CRITICAL)
    start = time.monotonic()

    def connect():
        from distributed import Client, LocalCluster
        if args.scheduler:
            client = Client(args.scheduler)
            return client, client.close
        # This machine's cores, shared by the workers' tasks.
        cores = len(os.sched_getaffinity(0))
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None, resources={"threads": max(1, cores // args.workers)})
        client = Client(cluster)

        def close():
            client.close()
            cluster.close()
        return client, close

    try:
        done = build(args, connect)
    except MosaicError as e:
        print("mosaic: %s" % e, file=sys.stderr)
        return 1
    if done is None:
        print("mosaic: nothing changed since the last run")
        return 0
    built, removed = done
    print("mosaic: %d partitions built and published, then the top, in %.2f s" %
          (len(built), time.monotonic() - start))
    for partition in built:
        print("built", partition)
    for partition in removed:
        print("removed", partition)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:
        # The reader of standard output went away (| head): nothing left to
        # say, and no traceback to say it with.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(1)
