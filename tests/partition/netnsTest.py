#!/usr/bin/python3
"""scripts/mosaic.py on hosts that are network namespaces: the scheduler, the
driver and each of three single-thread workers in a namespace of its own,
joined by a bridge in one more, all sharing the store's file system as a
cluster shares NFS. A worker is cut off (nftables drops all its traffic)
while it holds the ingest of a partition: the scheduler gives the task to
another worker and the run ends whole; the next run adds an image over that
partition; then the link comes back and the cut-off worker's build runs,
late, for the first run. It must be dropped: the store ends as one store of
every image, with no build directory left. Without the fence the late build
swapped in the partition without the added image.

Needs root (or CAP_NET_ADMIN and CAP_SYS_ADMIN) for `ip netns`; says so and
passes where namespaces cannot be made.

    tests/partition/netnsTest.py BUILD_DIR"""

import glob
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
import partitionTest  # noqa: E402

LEVEL = partitionTest.LEVEL
WORKERS = 3
# Reached by the second image of the first run and by the one added later.
CUT_PARTITION = "%d/1/2" % LEVEL
SUBNET = "10.200.0."
# The scheduler gives up on a silent worker after this (and at least 10
# heartbeats of half a second).
WORKER_TTL = "5s"


def ip(*args, check=True):
    return subprocess.run(["ip"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          check=check)


class Hosts:
    """Network namespaces PREFIX-NAME, each with eth0 on a bridge in
    PREFIX-hub; removed by remove()."""

    def __init__(self, prefix, names):
        self.prefix = prefix
        self.made = []
        self.address = {}
        hub = self.ns("hub")
        self.add(hub)
        ip("-n", hub, "link", "add", "br0", "type", "bridge")
        ip("-n", hub, "link", "set", "br0", "up")
        for i, name in enumerate(names):
            ns = self.ns(name)
            self.add(ns)
            self.address[name] = SUBNET + str(i + 1)
            ip("-n", hub, "link", "add", "v%d" % i, "type", "veth", "peer", "name", "eth0", "netns", ns)
            ip("-n", hub, "link", "set", "v%d" % i, "master", "br0", "up")
            ip("-n", ns, "addr", "add", self.address[name] + "/24", "dev", "eth0")
            ip("-n", ns, "link", "set", "eth0", "up")
            ip("-n", ns, "link", "set", "lo", "up")

    def ns(self, name):
        return "%s-%s" % (self.prefix, name)

    def add(self, ns):
        ip("netns", "add", ns)
        self.made.append(ns)

    def run(self, name, command, **kwargs):
        """A process in the namespace (ip netns exec replaces itself with
        the command, so the pid is the command's)."""
        return subprocess.Popen(["ip", "netns", "exec", self.ns(name)] + command, **kwargs)

    def cut(self, name):
        """Every packet in or out of the host dropped, as a pulled cable."""
        rules = ("table inet cut {\n chain in { type filter hook input priority -100; policy drop; }\n"
                 " chain out { type filter hook output priority -100; policy drop; }\n}\n")
        subprocess.run(["ip", "netns", "exec", self.ns(name), "nft", "-f", "-"], input=rules, text=True,
                       check=True)

    def restore(self, name):
        subprocess.run(["ip", "netns", "exec", self.ns(name), "nft", "delete", "table", "inet", "cut"], check=True)

    def remove(self):
        for ns in reversed(self.made):
            ip("netns", "del", ns, check=False)


def namespaces_usable():
    probe = "mtprobe%d" % os.getpid()
    if ip("netns", "add", probe, check=False).returncode != 0:
        return False
    try:
        return subprocess.run(["ip", "netns", "exec", probe, "nft", "list", "tables"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0
    finally:
        ip("netns", "del", probe, check=False)


def wait_for(what, test, timeout):
    deadline = time.monotonic() + timeout
    while not test():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.05)


def driver(hosts, build, address, store, www, images):
    command = ["/usr/bin/python3", os.path.join(ROOT, "scripts", "mosaic.py"), "--scheduler", address,
               "--store", store, "--www", www, "--level", str(LEVEL), "-q",
               "--tilefeed", os.path.join(HERE, "cutTilefeed.sh"),
               "--tilepublish", build + "/tilepublish/tilepublish"] + images
    return hosts.run("driver", command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(process):
    out, err = process.communicate(timeout=120)
    return process.returncode, out, err


def main():
    build = os.path.abspath(sys.argv[1])
    if not namespaces_usable():
        print("netns test: skipped: network namespaces cannot be made here (needs root or CAP_NET_ADMIN, "
              "iproute2 and nftables)")
        return 0
    work = tempfile.mkdtemp(prefix="netnsTest.")
    os.chmod(work, 0o755)
    failures = []
    processes = []
    hosts = None
    log = open(os.path.join(work, "cluster.log"), "w")
    try:
        start = time.monotonic()
        images = []
        for i, layout in enumerate(partitionTest.IMAGES + [partitionTest.LATER]):
            images.append(os.path.join(work, "image%d.tif" % i))
            partitionTest.make_image(images[-1], *layout, seed=i + 1)
        first, later = images[:-1], images[-1]
        names = ["scheduler", "driver"] + ["w%d" % i for i in range(WORKERS)]
        hosts = Hosts("mt%d" % os.getpid(), names)
        cut_dir = os.path.join(work, "cut")
        os.mkdir(cut_dir)
        env = dict(os.environ, DASK_DISTRIBUTED__SCHEDULER__WORKER_TTL=WORKER_TTL)
        scheduler_file = os.path.join(work, "scheduler.json")
        processes.append(hosts.run("scheduler", [
            "dask-scheduler", "--host", hosts.address["scheduler"], "--port", "0", "--no-dashboard",
            "--scheduler-file", scheduler_file], stdout=log, stderr=subprocess.STDOUT, env=env))
        wait_for("the scheduler", lambda: os.path.exists(scheduler_file) or processes[0].poll() is not None, 60)
        with open(scheduler_file) as f:
            address = json.load(f)["address"]
        for i in range(WORKERS):
            name = "w%d" % i
            worker_env = dict(env, REAL_TILEFEED=build + "/tilefeed/tilefeed", CUT_PARTITION=CUT_PARTITION,
                              CUT_DIR=cut_dir, CUT_HOST=name, CUT_SCHEDULER=address.split("://")[-1])
            processes.append(hosts.run(name, [
                "dask-worker", address, "--host", hosts.address[name], "--nthreads", "1", "--no-dashboard",
                "--no-nanny", "--local-directory", os.path.join(work, name)],
                stdout=log, stderr=subprocess.STDOUT, env=worker_env))
        waiter = hosts.run("driver", ["/usr/bin/python3", "-c",
                                      "import sys; from distributed import Client; "
                                      "Client(sys.argv[1], timeout=60).wait_for_workers(%d, timeout=60)" % WORKERS,
                                      address])
        if waiter.wait(timeout=90) != 0:
            raise RuntimeError("the workers did not join (see %s)" % log.name)
        started = time.monotonic() - start

        store, www = os.path.join(work, "store"), os.path.join(work, "www")
        # The first run: its ingest of CUT_PARTITION stalls on the worker
        # that took it, which is then cut off.
        first_run = driver(hosts, build, address, store, www, first)
        host_file = os.path.join(cut_dir, "claimed", "host")
        wait_for("the ingest of " + CUT_PARTITION, lambda: os.path.exists(host_file) and os.path.getsize(host_file), 60)
        with open(host_file) as f:
            victim = f.read().strip()
        hosts.cut(victim)
        open(os.path.join(cut_dir, "cut"), "w").close()
        status, _, err = finish(first_run)
        if status != 0:
            failures.append("the run whose worker was cut off ended with %d: %s" % (status, err))
        # The next run, on the two workers left: an image added over the
        # partition, which is built again with it.
        status, out, err = finish(driver(hosts, build, address, store, www, first + [later]))
        if status != 0 or "built %s" % CUT_PARTITION not in out:
            failures.append("the run after the cut ended with %d: %r %r" % (status, out, err))
        before = partitionTest.partition_hashes(store)
        # The link back: the cut-off worker's build for the first run runs.
        hosts.restore(victim)
        late_status = os.path.join(cut_dir, "late.status")
        wait_for("the cut-off worker's late build", lambda: os.path.exists(late_status), 60)
        with open(late_status) as f, open(os.path.join(cut_dir, "late.err")) as g:
            status, err = int(f.read()), g.read()
        if status != 1 or "Build dropped" not in err:
            failures.append("the late build ended with %d: %r" % (status, err))
        if partitionTest.partition_hashes(store) != before:
            failures.append("the late build changed the partitions")
        leftovers = glob.glob(os.path.join(store, "parts", "*", "*.build-*"))
        if leftovers:
            failures.append("build directories left: %s" % leftovers)
        single_store, single_www, _ = partitionTest.single_process(build, work, first + [later], "single")
        partitionTest.compare(single_store, single_www, store, www, failures)
        print("netns test: %d hosts up in %.2f s, %s cut off, cases in %.2f s" %
              (len(names), started, victim, time.monotonic() - start - started))
    finally:
        try:
            # The late build's waiting shell, should the test end before it did.
            with open(os.path.join(work, "cut", "late.pid")) as f:
                os.kill(int(f.read()), 9)
        except (OSError, ValueError):
            pass
        for p in reversed(processes):
            p.terminate()
        for p in reversed(processes):
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        log.close()
        if hosts is not None:
            hosts.remove()
        if failures:
            with open(os.path.join(work, "cluster.log")) as f:
                sys.stdout.write(f.read()[-3000:])
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    print("netns test: %s" % ("FAILED" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
