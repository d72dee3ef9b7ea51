#!/usr/bin/python3
"""Builds and publishes a mosaic of georeferenced images as a partitioned
store on a Dask cluster.

    scripts/mosaic.py --store DIR --www DEST --level K [--scheduler ADDR]
                      [--workers N] [--heightfield DIR] image...

The images' footprints (GDAL) give the level-K partitions they touch; one
ingest task per partition runs `tilefeed --partition K/X/Y` over the images
that reach it, then one publish task per partition `tilepublish --partition`,
then `tilefeed --top` and the top publish. Without --scheduler a LocalCluster
of worker processes on this machine runs them; with it, any Dask scheduler,
whose workers must see DIR, DEST and the images under the same paths.

Incremental: DIR/images.json records the images of earlier runs (path,
size, modification time). A later run with more or changed images rebuilds
only the partitions those reach (each from every recorded image over it,
in the order they were first given), then the top. Every task rebuilds its
output from nothing beside its place and exchanges it in, so a task that
Dask retries after a worker died gives the same result."""

import argparse
import fcntl
import json
import math
import os
import socket
import subprocess
import sys
import time
import uuid

from osgeo import gdal, osr

gdal.UseExceptions()

HERE = os.path.dirname(os.path.abspath(__file__))


def footprint(path):
    """The image's rectangle in the unit square, as tilefeed -g places it:
    a north-up WGS 84 grid as it lies, anything else by the warp to WGS 84
    longitude/latitude. Widened by a pixel: planning may take a partition
    the image only nearly reaches (its task then finds nothing and leaves
    no partition), never miss one."""
    ds = gdal.Open(path)
    wgs84 = osr.SpatialReference()
    wgs84.ImportFromEPSG(4326)
    srs = ds.GetSpatialRef()
    gt = ds.GetGeoTransform()
    north_up = gt[2] == 0 and gt[4] == 0 and gt[1] > 0 and gt[5] < 0
    if not (north_up and (srs is None or srs.IsSame(wgs84))):
        ds = gdal.AutoCreateWarpedVRT(ds, None, wgs84.ExportToWkt())
        gt = ds.GetGeoTransform()
    w, h = ds.RasterXSize, ds.RasterYSize
    x = (gt[0] + 180.0) / 360.0
    y = (90.0 - gt[3]) / 180.0
    rw = gt[1] * w / 360.0
    rh = -gt[5] * h / 180.0
    px, py = rw / w, rh / h
    return (x - px, y - py, rw + 2 * px, rh + 2 * py)


def touched_partitions(rect, level):
    """(X, Y) of the level-K nodes whose rectangle the rectangle overlaps
    (strictly, as the map's insertion tests)."""
    n = 1 << level
    x, y, w, h = rect
    xs = range(max(0, math.floor(x * n)), min(n, math.ceil((x + w) * n)))
    ys = range(max(0, math.floor(y * n)), min(n, math.ceil((y + h) * n)))
    return [(i, j) for i in xs for j in ys]


def run(command):
    """Runs one program of the tools; its failure fails the task (and Dask
    retries it)."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError("%s exited with %d: %s" % (" ".join(command), done.returncode, done.stderr.strip()))
    return done.returncode


def ingest(tilefeed, store, partition, images, threads):
    return run([tilefeed, "-q", "--threads", str(threads), "--store", store, "--partition", partition, "-g"]
               + images)


def publish_partition(tilepublish, store, www, heightfield, partition, threads, _after):
    if not os.path.exists(os.path.join(store, "parts", partition.split("/")[1], partition.split("/")[2],
                                       "index.dat")):
        return 0  # no image reached it after all: nothing to publish
    return run([tilepublish, "--threads", str(threads), "--partition", partition, "/", www, store, heightfield])


def rebuild_top(tilefeed, store, *_after):
    return run([tilefeed, "-q", "--top", "--store", store])


def publish_top(tilepublish, base_url, store, www, heightfield, *_after):
    return run([tilepublish, base_url, www, store, heightfield])


def image_key(path):
    st = os.stat(path)
    return [st.st_size, st.st_mtime_ns]


def plan(store, images, level):
    """The images of the mosaic (recorded ones first) and the partitions to
    build: {"K/X/Y": [images over it]} for those that a new or changed image
    reaches."""
    record_path = os.path.join(store, "images.json")
    record = {"level": level, "images": []}
    if os.path.exists(record_path):
        with open(record_path) as f:
            record = json.load(f)
        if record["level"] != level:
            sys.exit("mosaic: %s is partitioned at level %d" % (store, record["level"]))
    known = {entry["path"]: entry for entry in record["images"]}
    changed = []
    for path in [os.path.abspath(p) for p in images]:
        key = image_key(path)
        if path not in known:
            entry = {"path": path, "key": key, "rect": footprint(path)}
            record["images"].append(entry)
            known[path] = entry
            changed.append(path)
        elif known[path]["key"] != key:
            old = known[path]["rect"]
            known[path].update(key=key, rect=footprint(path))
            changed.append(path)
            # The partitions it left must be rebuilt too.
            known[path]["old_rect"] = old
    todo = set()
    for entry in record["images"]:
        if entry["path"] in changed:
            todo.update(touched_partitions(entry["rect"], level))
            if "old_rect" in entry:
                todo.update(touched_partitions(entry.pop("old_rect"), level))
    tasks = {}
    for (x, y) in sorted(todo):
        over = [e["path"] for e in record["images"] if (x, y) in touched_partitions(e["rect"], level)]
        tasks["%d/%d/%d" % (level, x, y)] = over
    return record, record_path, tasks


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
                                  "(--wait waits for it)" % (store, holder))
            print("mosaic: %s is being built by another mosaic run (%s); waiting" % (store, holder),
                  file=sys.stderr, flush=True)
            fcntl.lockf(self.fd, fcntl.LOCK_EX)
        os.ftruncate(self.fd, 0)
        os.pwrite(self.fd, ("host %s pid %d\n" % (socket.gethostname(), os.getpid())).encode(), 0)

    def release(self):
        # The holder's name stays in the file: only the lock tells whether
        # anyone holds it.
        os.close(self.fd)


class MosaicError(Exception):
    """A failure the driver reports in one line before ending with status 1."""


def build(args, client):
    os.makedirs(args.store, exist_ok=True)
    lock = StoreLock(args.store, args.wait)
    try:
        return build_locked(args, client)
    finally:
        lock.release()


def build_locked(args, client):
    for sub in ("texture", "heightfield"):
        os.makedirs(os.path.join(args.www, sub), exist_ok=True)
    os.makedirs(args.heightfield, exist_ok=True)
    record, record_path, tasks = plan(args.store, args.images, args.level)
    www = args.www.rstrip("/") + "/"
    cores = os.cpu_count() or 1
    per_task = max(1, cores // max(1, len(client.scheduler_info()["workers"])))
    # Keys name the store and the plan, and this run: the scheduler gives a
    # key's result to whoever asks for that key, so two runs (another
    # store, or this one's next run) must never ask for the same one.
    from dask.base import tokenize
    token = tokenize(args.store, args.www, tasks, socket.gethostname(), os.getpid(), uuid.uuid4().hex)
    futures = []
    ingests = []
    for partition, images in tasks.items():
        name = partition.replace("/", "-") + "-" + token
        i = client.submit(ingest, args.tilefeed, args.store, partition, images, per_task,
                          key="ingest-" + name, retries=args.retries, pure=False)
        p = client.submit(publish_partition, args.tilepublish, args.store, www, args.heightfield, partition,
                          per_task, i, key="publish-" + name, retries=args.retries, pure=False)
        ingests.append(i)
        futures += [i, p]
    top = client.submit(rebuild_top, args.tilefeed, args.store, *ingests, key="top-" + token, retries=args.retries,
                        pure=False)
    top_publish = client.submit(publish_top, args.tilepublish, args.base_url, args.store, www, args.heightfield,
                                top, key="publish-top-" + token, retries=args.retries, pure=False)
    futures += [top, top_publish]
    if not args.quiet:
        from distributed import progress
        progress(futures)
        print()
    client.gather(futures)
    with open(record_path + ".tmp", "w") as f:
        json.dump(record, f, indent=1)
    os.replace(record_path + ".tmp", record_path)
    return sorted(tasks)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--store", required=True, help="the partitioned store directory")
    parser.add_argument("--www", required=True, help="the published directory")
    parser.add_argument("--level", type=int, required=True, help="the partition level K")
    parser.add_argument("--heightfield", help="the height field store (default: an empty one in STORE/heightfield)")
    parser.add_argument("--base-url", default="/")
    parser.add_argument("--scheduler", help="address of a Dask scheduler (default: a LocalCluster)")
    parser.add_argument("--workers", type=int, default=4, help="LocalCluster worker processes")
    parser.add_argument("--retries", type=int, default=3, help="times Dask runs a failed task again (default 3)")
    parser.add_argument("--wait", action="store_true",
                        help="wait while another mosaic run builds the same store (default: refuse)")
    parser.add_argument("--tilefeed", default=os.path.join(HERE, "..", "build", "tilefeed", "tilefeed"))
    parser.add_argument("--tilepublish", default=os.path.join(HERE, "..", "build", "tilepublish", "tilepublish"))
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    parser.add_argument("images", nargs="+")
    args = parser.parse_args(argv)
    args.store = os.path.abspath(args.store)
    args.www = os.path.abspath(args.www)
    args.tilefeed = os.path.abspath(args.tilefeed)
    args.tilepublish = os.path.abspath(args.tilepublish)
    args.heightfield = os.path.abspath(args.heightfield or os.path.join(args.store, "heightfield"))
    from distributed import Client, LocalCluster
    start = time.monotonic()
    if args.scheduler:
        client = Client(args.scheduler)
        cluster = None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    try:
        built = build(args, client)
    except MosaicError as e:
        print("mosaic: %s" % e, file=sys.stderr)
        return 1
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    print("mosaic: %d partitions built and published, then the top, in %.2f s" %
          (len(built), time.monotonic() - start))
    for partition in built:
        print("built", partition)
    return 0


if __name__ == "__main__":
    sys.exit(main())
