#!/usr/bin/python3
"""scripts/mosaic.py on a cluster of separate processes, as several people
share one: a dask-scheduler and three dask-worker processes on 127.0.0.1,
started here and stopped by their pids. Two stores built at once on it are
each whole; a second driver on a store in use refuses or waits, and never
merges; a worker killed during an ingest changes nothing; tasks take their
threads from the worker that runs them; elevation images beside the colour
give one height store's tiles; builds forked from a worker's tilefeed
--serve (--resident) give the same bytes; a scene moved away from the only partitions
it reached removes them, a failed partition leaves the record as it was for
the images over it, and a deleted scene is taken out by --forget. Also the
driver's own faults: an image edge on a partition border, unreadable and
ungeoreferenced images, another Python, the level chosen from the data, the
help.

    tests/partition/clusterTest.py BUILD_DIR"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import maptrees  # noqa: E402
import mosaic  # noqa: E402
import partitionTest  # noqa: E402

LEVEL = partitionTest.LEVEL
WORKERS = 3


class Cluster:
    """A scheduler and WORKERS single-thread workers (with nannies, which
    start a killed worker again), each a process of its own."""

    def __init__(self, work, env):
        self.processes = []
        self.log = open(os.path.join(work, "cluster.log"), "w")
        scheduler_file = os.path.join(work, "scheduler.json")
        self.processes.append(subprocess.Popen(
            ["dask-scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard", "--scheduler-file",
             scheduler_file], stdout=self.log, stderr=subprocess.STDOUT, env=env))
        deadline = time.monotonic() + 60
        while not os.path.exists(scheduler_file):
            if time.monotonic() > deadline or self.processes[0].poll() is not None:
                raise RuntimeError("the scheduler did not start (see %s)" % self.log.name)
            time.sleep(0.1)
        with open(scheduler_file) as f:
            self.address = json.load(f)["address"]
        for i in range(WORKERS):
            self.processes.append(subprocess.Popen(
                ["dask-worker", self.address, "--host", "127.0.0.1", "--nthreads", "1", "--no-dashboard",
                 "--local-directory", os.path.join(work, "worker%d" % i)],
                stdout=self.log, stderr=subprocess.STDOUT, env=env))
        from distributed import Client
        with Client(self.address, timeout=60) as client:
            client.wait_for_workers(WORKERS, timeout=60)

    def stop(self):
        for p in reversed(self.processes):
            p.terminate()
        for p in reversed(self.processes):
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.log.close()


def driver(build, address, store, www, images, tilefeed=None, extra=(), level=LEVEL):
    """Starts one mosaic.py run as its own process, as a user would."""
    command = ["/usr/bin/python3", os.path.join(ROOT, "scripts", "mosaic.py"), "--scheduler", address,
               "--store", store, "--www", www] + (["--level", str(level)] if level else []) + ["-q",
               "--tilefeed", tilefeed or build + "/tilefeed/tilefeed",
               "--tilepublish", build + "/tilepublish/tilepublish"] + list(extra) + images
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(process):
    out, err = process.communicate(timeout=300)
    return process.returncode, out, err


def expected_partitions(images):
    reached = set()
    for image in images:
        reached.update(mosaic.touched_partitions(mosaic.footprint(image)[0], LEVEL))
    return reached


def moved_copy(path, layout):
    """The image re-georeferenced in place to layout (its pixels kept)."""
    from osgeo import gdal
    col, row = layout
    dx, dy = 360.0 / partitionTest.PER_UNIT, 180.0 / partitionTest.PER_UNIT
    ds = gdal.Open(path, gdal.GA_Update)
    ds.SetGeoTransform([-180 + col * dx, dx, 0, 90 - row * dy, 0, -dy])
    ds = None


def single_error_line(name, result, failures, contains):
    status, out, err = result
    lines = err.strip().splitlines()
    if status != 1 or len(lines) != 1 or not lines[0].startswith("mosaic: ") or contains not in lines[0]:
        failures.append("%s: status %d, standard error %r" % (name, status, err))


def servers(program):
    """The pids of the running `program --serve` processes."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if f.read().split(b"\0")[:2] == [os.fsencode(program), b"--serve"]:
                    found.append(int(pid))
        except OSError:
            pass  # ended meanwhile
    return found


def check_store(name, store, reference, failures):
    """The store holds the reference's partitions, byte for byte, and a top."""
    got = partitionTest.partition_hashes(store)
    if got != reference:
        failures.append("%s: partitions %s, expected %s (or different bytes)" %
                        (name, sorted(got), sorted(reference)))
    if not os.path.exists(os.path.join(store, "top", "index.dat")):
        failures.append("%s: no top store" % name)


def moved_scene(build, cluster, work, first):
    """Image 3 alone reaches partitions 2/2/0, 2/3/0 and 2/3/1; moved in
    place to 2/3/3, they go, from the store and the published files, and the store
    is what the moved set gives from nothing. The first try fails at 2/3/3:
    the record keeps the image where it was."""
    failures = []
    store, www = work + "/moved", work + "/moved-www"
    images = [work + "/moved%d.tif" % i for i in range(len(first))]
    for i, path in enumerate(images):
        shutil.copy(first[i], path)
    status, _, err = finish(driver(build, cluster.address, store, www, images))
    if status != 0 or not os.path.isdir(store + "/parts/3/0") or not os.path.isdir(www + "/texture/p/3/0"):
        return ["the store before the move: status %d: %s" % (status, err)]
    with open(store + "/images.json", "rb") as f:
        before = f.read()
    moved_copy(images[3], (3300, 3300))
    fail = os.path.join(HERE, "failTilefeed.sh")
    result = finish(driver(build, cluster.address, store, www, images, tilefeed=fail, extra=["--retries", "0"]))
    status, out, err = result
    if status != 1 or "2/3/3" not in err or "No space left" not in err or "Traceback" in err:
        failures.append("a failed partition: status %d, %r" % (status, err))
    with open(store + "/images.json", "rb") as f:
        if f.read() != before:
            failures.append("a failed partition changed the record of the image over it")
    status, out, err = finish(driver(build, cluster.address, store, www, images))
    if status != 0 or "removed 2/2/0\nremoved 2/3/0\nremoved 2/3/1\n" not in out:
        failures.append("the moved scene: status %d, %r %r" % (status, out, err))
    for gone in (store + "/parts/3/0", store + "/parts/3/1", www + "/texture/p/3/0", www + "/texture/p/3/1"):
        if os.path.exists(gone):
            failures.append("the moved scene left %s" % gone)
    fresh = work + "/moved-fresh"
    status, _, err = finish(driver(build, cluster.address, fresh, fresh + "-www", images))
    check_store("the moved scene", store, partitionTest.partition_hashes(fresh), failures)
    with open(store + "/images.json") as f:
        recorded = json.load(f)["images"]
    if recorded[3]["rect"] != mosaic.footprint(images[3])[0]:
        failures.append("images.json keeps the moved image where it was")
    links = [name for name in os.listdir(www + "/texture") if name.endswith(".mxml")]
    for name in links:
        with open(os.path.join(www, "texture", name), "rb") as f:
            if b"p/3/0/0.mxml" in f.read():
                failures.append("the published top still links to the removed partition")
    status, out, err = finish(driver(build, cluster.address, store, www, images))
    if status != 0 or "nothing changed" not in out:
        failures.append("a run after the move: status %d, %r %r" % (status, out, err))
    # Deleted, the image stops every run with one line; --forget takes it
    # out, and the partition it alone reached goes.
    os.remove(images[3])
    single_error_line("a deleted image", finish(driver(build, cluster.address, store, www, images[:3])), failures,
                      "No such file")
    status, out, err = finish(driver(build, cluster.address, store, www, [], extra=["--forget", images[3]]))
    if status != 0 or "removed 2/3/3" not in out or os.path.exists(store + "/parts/3/3"):
        failures.append("a forgotten image: status %d, %r %r" % (status, out, err))
    return failures


def driver_faults(build, cluster, work, first):
    failures = []
    # The right edge of the image lies exactly on x = 1024 of 4096, the
    # border of partitions 2/0/0 and 2/1/0: only 2/0/0 is built, and only it
    # is reported.
    edge = work + "/edge.tif"
    partitionTest.make_image(edge, 824, 300, 200, 100, seed=9)
    store = work + "/edge"
    status, out, err = finish(driver(build, cluster.address, store, store + "-www", [edge]))
    built = [line for line in out.splitlines() if line.startswith("built ")]
    if status != 0 or built != ["built 2/0/0"] or os.path.exists(store + "/parts/1/0"):
        failures.append("an edge on a border: status %d, %r %r" % (status, out, err))

    unreadable = work + "/unreadable.tif"
    with open(unreadable, "w") as f:
        f.write("no image\n")
    plain = work + "/plain.tif"
    from osgeo import gdal
    gdal.GetDriverByName("GTiff").Create(plain, 16, 16, 3, gdal.GDT_Byte)
    for name, image, contains in (("an unreadable image", unreadable, unreadable),
                                  ("an image without georeferencing", plain, "no georeferencing"),
                                  ("a missing image", work + "/missing.tif", "No such file")):
        store = work + "/fault-store"
        single_error_line(name, finish(driver(build, cluster.address, store, store + "-www", [image])), failures,
                          contains)
        if os.path.exists(store + "/images.json"):
            failures.append("%s: images.json written" % name)

    # Another Python without Debian's modules (-S leaves them out): the
    # driver runs itself again under /usr/bin/python3, or says what lacks.
    script = os.path.join(ROOT, "scripts", "mosaic.py")
    command = ["/usr/bin/python3", "-S", script, "--store", work + "/s", "--www", work + "/w", work + "/missing.tif"]
    run = subprocess.run(command, capture_output=True, text=True)
    single_error_line("another Python", (run.returncode, run.stdout, run.stderr), failures, "missing.tif")
    run = subprocess.run(command, capture_output=True, text=True, env=dict(os.environ, MOSAIC_REEXECUTED="1"))
    single_error_line("another Python, no way back", (run.returncode, run.stdout, run.stderr), failures,
                      "lacks osgeo (python3-gdal) and distributed (python3-distributed)")

    # No --level: chosen from the images (finest tiles at level 4 here), said.
    store = work + "/chosen"
    status, out, err = finish(driver(build, cluster.address, store, store + "-www", first[:1], level=None))
    if status != 0 or "mosaic: level 1 chosen" not in out or maptrees.read_manifest(store) != 1:
        failures.append("the level chosen: status %d, %r %r" % (status, out, err))

    # Every option of --help says what it does.
    parser_help = subprocess.run(["/usr/bin/python3", script, "--help"], capture_output=True, text=True).stdout
    options = [a for a in mosaic.make_parser()._actions if a.help in (None, "")]
    if options or "--wait" not in parser_help:
        failures.append("options without help: %s" % [a.option_strings for a in options])
    return failures


def main():
    build = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="clusterTest.")
    failures = []
    cluster = None
    try:
        images = []
        for i, layout in enumerate(partitionTest.IMAGES + [partitionTest.LATER]):
            images.append(os.path.join(work, "image%d.tif" % i))
            partitionTest.make_image(images[-1], *layout, seed=i + 1)
        first, later = images[:-1], images[-1]
        env = dict(os.environ, REAL_TILEFEED=build + "/tilefeed/tilefeed", ARGS_LOG=os.path.join(work, "args"),
                   KILL_PARTITION="%d/1/0" % LEVEL, KILL_MARK=os.path.join(work, "killed"),
                   FAIL_PARTITION="%d/3/3" % LEVEL)
        start = time.monotonic()
        cluster = Cluster(work, env)
        started = time.monotonic() - start

        # The reference: one driver alone, every image.
        status, _, err = finish(driver(build, cluster.address, work + "/ref", work + "/ref-www", first + [later]))
        if status != 0:
            failures.append("the reference run ended with %d: %s" % (status, err))
        reference = partitionTest.partition_hashes(work + "/ref")
        if {(x, y) for (_, x, y) in reference} != expected_partitions(first + [later]):
            failures.append("the reference run built %s" % sorted(reference))

        # Two stores at once on one scheduler: each is built whole.
        runs = [driver(build, cluster.address, work + "/s%d" % i, work + "/s%d-www" % i, first + [later])
                for i in range(2)]
        for i, run in enumerate(runs):
            status, _, err = finish(run)
            if status != 0:
                failures.append("store %d of two at once ended with %d: %s" % (i, status, err))
            check_store("store %d of two at once" % i, work + "/s%d" % i, reference, failures)

        # Builds forked from each worker's tilefeed --serve (--resident):
        # the reference's bytes, also for an image added by a second run
        # (partitions built again, over their earlier build), and no server
        # left once each driver has ended.
        resident = work + "/resident"
        for images_now in (first, first + [later]):
            status, _, err = finish(driver(build, cluster.address, resident, resident + "-www", images_now,
                                           extra=["--resident"]))
            if status != 0:
                failures.append("a resident run ended with %d: %s" % (status, err))
            left = servers(build + "/tilefeed/tilefeed")
            if left:
                failures.append("a resident run left tilefeed --serve processes %s" % left)
        check_store("resident builds", resident, reference, failures)

        # Two drivers on one store: while the first runs, a second refuses
        # with a message, and one told to --wait runs after it; the store
        # ends with every image of both.
        one = work + "/one"
        slow = os.path.join(HERE, "slowTilefeed.sh")
        first_run = driver(build, cluster.address, one, one + "-www", first, tilefeed=slow)
        lock = os.path.join(one, "mosaic.lock")
        deadline = time.monotonic() + 60
        while not (os.path.exists(lock) and os.path.getsize(lock) > 0) and time.monotonic() < deadline:
            time.sleep(0.05)
        refused = finish(driver(build, cluster.address, one, one + "-www", first + [later]))
        waiting = driver(build, cluster.address, one, one + "-www", first + [later], extra=["--wait"])
        status, _, err = finish(first_run)
        if status != 0:
            failures.append("the first driver on one store ended with %d: %s" % (status, err))
        if refused[0] != 1 or "being built by another mosaic run" not in refused[2]:
            failures.append("a second driver on a store in use: status %d, %r" % (refused[0], refused[2]))
        status, _, err = finish(waiting)
        if status != 0 or "waiting" not in err:
            failures.append("a driver told to wait: status %d, %r" % (status, err))
        check_store("one store, two drivers", one, reference, failures)
        with open(os.path.join(one, "images.json")) as f:
            recorded = [e["path"] for e in json.load(f)["images"]]
        if recorded != first + [later]:
            failures.append("one store, two drivers: images.json lists %s" % recorded)

        # Every tilefeed call so far ran on a single-thread worker.
        with open(env["ARGS_LOG"]) as f:
            threads = {line.split()[line.split().index("--threads") + 1] for line in f if "--partition" in line}
        if threads != {"1"}:
            failures.append("tasks on single-thread workers were given --threads %s" % sorted(threads))

        # A worker killed during an ingest: Dask runs the task again, the
        # store is the reference's.
        killed = work + "/killed-store"
        status, _, err = finish(driver(build, cluster.address, killed, killed + "-www", first + [later],
                                       tilefeed=os.path.join(HERE, "killWorker.sh")))
        if status != 0 or not os.path.isdir(env["KILL_MARK"]):
            failures.append("a killed worker: status %d, killed %s: %s" %
                            (status, os.path.isdir(env["KILL_MARK"]), err))
        check_store("a killed worker", killed, reference, failures)

        # A DEM on the cluster: the height field partitioned like colour,
        # with the colour images beside it.
        dems = []
        for i, layout in enumerate(partitionTest.DEMS):
            dems.append(os.path.join(work, "dem%d.tif" % i))
            partitionTest.make_dem(dems[-1], *layout, seed=i + 1)
        dem_store = work + "/dem"
        status, out, err = finish(driver(build, cluster.address, dem_store, dem_store + "-www", first + [later],
                                         extra=["--dem", dems[0], "--dem", dems[1]]))
        if status != 0 or "built heights 2/1/1" not in out:
            failures.append("a DEM: status %d, %r %r" % (status, out, err))
        else:
            check_store("the colour beside a DEM", dem_store, reference, failures)
            partitionTest.compare_heights(build, work, dems, dem_store, dem_store + "-www", failures)

        failures += moved_scene(build, cluster, work, first)
        failures += driver_faults(build, cluster, work, first)

        print("cluster test: scheduler and %d workers started in %.2f s, cases in %.2f s" %
              (WORKERS, started, time.monotonic() - start - started))
    finally:
        if cluster is not None:
            cluster.stop()
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    print("cluster test: %s" % ("FAILED" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
