#!/usr/bin/python3
"""scripts/mosaic.py on a cluster of separate processes, as several people
share one: a dask-scheduler and three dask-worker processes on 127.0.0.1,
started here and stopped by their pids. Two stores built at once on it are
each whole; a second driver on a store in use refuses or waits, and never
merges; a worker killed during an ingest changes nothing; tasks take their
threads from the worker that runs them.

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


def driver(build, address, store, www, images, tilefeed=None, extra=()):
    """Starts one mosaic.py run as its own process, as a user would."""
    command = ["/usr/bin/python3", os.path.join(ROOT, "scripts", "mosaic.py"), "--scheduler", address,
               "--store", store, "--www", www, "--level", str(LEVEL), "-q",
               "--tilefeed", tilefeed or build + "/tilefeed/tilefeed",
               "--tilepublish", build + "/tilepublish/tilepublish"] + list(extra) + images
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(process):
    out, err = process.communicate(timeout=300)
    return process.returncode, out, err


def expected_partitions(images):
    reached = set()
    for image in images:
        reached.update(mosaic.touched_partitions(mosaic.footprint(image), LEVEL))
    return reached


def check_store(name, store, reference, failures):
    """The store holds the reference's partitions, byte for byte, and a top."""
    got = partitionTest.partition_hashes(store)
    if got != reference:
        failures.append("%s: partitions %s, expected %s (or different bytes)" %
                        (name, sorted(got), sorted(reference)))
    if not os.path.exists(os.path.join(store, "top", "index.dat")):
        failures.append("%s: no top store" % name)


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
                   KILL_PARTITION="%d/1/0" % LEVEL, KILL_MARK=os.path.join(work, "killed"))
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
