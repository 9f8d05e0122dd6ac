"""The measurements: each starts a watcher afresh on its own tree, waits
until the watcher reports a change in the tree's deepest folder, and then
measures one thing."""
import contextlib
import os
import re
import shutil
import statistics
import subprocess
import time

from . import procfs
from .output_reader import OutputReader

SETUP_TIMEOUT_S = 180
# The busy machine: a build elsewhere on the same file system, as a writer
# making this many files a second, each removed again once this many newer
# ones exist, and stopping by itself after this many seconds at the latest.
BUSY_RATE = 2000
BUSY_KEEP = 1000
BUSY_LIMIT_S = 1800


class Tools:
    """Paths of the C load generators and probes."""

    def __init__(self, bin_dir):
        self.make_tree = os.path.join(bin_dir, "bench_make_tree")
        self.race = os.path.join(bin_dir, "bench_race_driver")
        self.burst = os.path.join(bin_dir, "bench_burst")
        self.probe = os.path.join(bin_dir, "bench_latency_probe")
        self.busy_writer = os.path.join(bin_dir, "bench_busy_writer")


def make_tree(tools, root, folders, fanout=10):
    """Makes the tree; gives the deepest folder, relative to the root."""
    done = subprocess.run([tools.make_tree, root, str(folders), str(fanout)], check=True,
                          stdout=subprocess.PIPE, text=True)
    return done.stdout.strip()


def warm(root):
    """Walks the tree so that every watcher starts on a warm cache."""
    for _ in os.walk(root):
        pass


def wait_until_watched(tools, running, folder, markers, timeout_s=SETUP_TIMEOUT_S):
    """Rewrites a file in `folder` until the watcher's output has shown each of
    `markers` (one string, or a list); the seconds since the watcher started,
    or None on a timeout."""
    markers = [markers] if isinstance(markers, str) else markers
    done = subprocess.run([tools.probe, "wait", folder, markers[0], str(running.probe_interval_us),
                           str(int(timeout_s * 1000)), *markers[1:]], stdin=running.fd,
                          stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        return None
    return (int(done.stdout.strip()) - running.t0_ns) / 1e9


@contextlib.contextmanager
def busy_elsewhere(tools, folder):
    """Runs the busy writer in `folder` (which it makes and removes) while the
    block runs; yields a dict that holds, once the block is over, the files a
    second the writer kept up ("rate")."""
    writer = subprocess.Popen([tools.busy_writer, folder, str(BUSY_RATE), str(BUSY_KEEP),
                               str(BUSY_LIMIT_S)], stdout=subprocess.PIPE, text=True)
    outcome = {"rate": None}
    try:
        yield outcome
    finally:
        writer.terminate()
        out, _ = writer.communicate(timeout=60)
        made, seconds = (out.split() + ["", ""])[:2]
        if writer.returncode == 0 and made.isdigit() and float(seconds or 0) > 0:
            outcome["rate"] = int(made) / float(seconds)


def total(pids, measure):
    return sum(measure(pid) for pid in pids)


def measure_setup(tools, watcher, root, deepest):
    """Setup seconds and resident KiB after setup, and what went wrong:
    None, "timed out" or "exited" (the seconds and KiB are then None)."""
    running = watcher.launch_for_setup(root)
    try:
        seconds = wait_until_watched(tools, running, os.path.join(root, deepest),
                                     watcher.setup_markers(deepest))
        if seconds is None:
            return None, None, "timed out" if running.alive() else "exited"
        time.sleep(0.3)
        return seconds, total(running.pids, procfs.rss_kib), None
    finally:
        running.stop()


def measure_latency(tools, watcher, root, folder, trials, quiet_ms):
    """Seconds from a write to the watcher's report, one per trial; None for
    a trial that timed out."""
    running = watcher.launch(root)
    try:
        path = os.path.join(root, folder)
        if wait_until_watched(tools, running, path, folder + "/") is None:
            return None
        done = subprocess.run([tools.probe, "trials", path, folder + "/", str(trials),
                               str(quiet_ms), "3000"], stdin=running.fd,
                              stdout=subprocess.PIPE, text=True, check=True)
        return [None if line == "timeout" else int(line) / 1e9
                for line in done.stdout.split()]
    finally:
        running.stop()


def _collect(reader, watcher, root, into, wanted=None, settle_s=1.5, limit_s=120):
    """Gathers reported folders until the output has been quiet for
    `settle_s` (and, with `wanted`, every wanted folder was reported, or the
    output stayed quiet for 5 s more), or `limit_s` passed."""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        for line in reader.take():
            into.update(watcher.folders(line, root))
        quiet = reader.quiet_for()
        complete = wanted is None or wanted <= into
        if quiet >= settle_s and (complete or quiet >= settle_s + 5):
            break
        time.sleep(0.05)


def measure_burst(tools, watcher, root, files_per_folder):
    """CPU seconds of the watcher for the burst, folders touched and folders
    reported, and seconds until the last report; None when it never got
    ready."""
    deepest = make_tree(tools, root, 1000)
    warm(root)
    touched = {dirpath[len(root) + 1:] for dirpath, _, _ in os.walk(root) if dirpath != root}
    running = watcher.launch(root)
    try:
        if wait_until_watched(tools, running, os.path.join(root, deepest), deepest + "/") is None:
            return None
        reader = OutputReader(running.fd)
        _collect(reader, watcher, root, set(), settle_s=0.5)
        before = total(running.pids, procfs.cpu_seconds)
        reported = set()
        start = time.monotonic()
        subprocess.run([tools.burst, root, str(files_per_folder)], check=True,
                       stdout=subprocess.DEVNULL)
        _collect(reader, watcher, root, reported, wanted=touched)
        took = time.monotonic() - start - reader.quiet_for()
        cpu = total(running.pids, procfs.cpu_seconds) - before
        return {"cpu_s": cpu, "touched": len(touched), "reported": len(touched & reported),
                "seconds": took, "alive": running.alive()}
    finally:
        running.stop()
        shutil.rmtree(root, ignore_errors=True)


def _wait_for_cpu_to_settle(pids, quiet_s=0.5, limit_s=60):
    """Waits until the processes' CPU time has moved by less than a
    millisecond in `quiet_s`."""
    deadline = time.monotonic() + limit_s
    last = total(pids, procfs.run_seconds)
    while time.monotonic() < deadline:
        time.sleep(quiet_s)
        now = total(pids, procfs.run_seconds)
        if now - last < 1e-3:
            return
        last = now


def measure_outside(tools, watcher, base, files_per_folder):
    """The watcher on one tree of 1k folders while a tree beside it, on the
    same file system, takes the burst; then the same burst in its own tree.
    CPU seconds of each (the threads' run time, finer than clock ticks: 2%
    of the inside burst is less than one tick), the lines it printed during
    the first (there should be none), and folders touched and reported by
    the second; None when it never got ready."""
    watched, elsewhere = os.path.join(base, "watched"), os.path.join(base, "elsewhere")
    os.makedirs(base)
    deepest = make_tree(tools, watched, 1000)
    make_tree(tools, elsewhere, 1000)
    warm(base)
    touched = {d[len(watched) + 1:] for d, _, _ in os.walk(watched) if d != watched}
    running = watcher.launch(watched)
    try:
        if wait_until_watched(tools, running, os.path.join(watched, deepest),
                              deepest + "/") is None:
            return None
        reader = OutputReader(running.fd)
        _collect(reader, watcher, watched, set(), settle_s=0.5)
        reader.take()
        before = total(running.pids, procfs.run_seconds)
        subprocess.run([tools.burst, elsewhere, str(files_per_folder)], check=True,
                       stdout=subprocess.DEVNULL)
        # As long as the inside burst's quiet tail, then until it has read all.
        time.sleep(1.5)
        _wait_for_cpu_to_settle(running.pids)
        outside = total(running.pids, procfs.run_seconds) - before
        lines = len([line for line in reader.take() if line])
        before = total(running.pids, procfs.run_seconds)
        reported = set()
        subprocess.run([tools.burst, watched, str(files_per_folder)], check=True,
                       stdout=subprocess.DEVNULL)
        _collect(reader, watcher, watched, reported, wanted=touched)
        inside = total(running.pids, procfs.run_seconds) - before
        return {"outside_cpu_s": outside, "inside_cpu_s": inside, "outside_lines": lines,
                "touched": len(touched), "reported": len(touched & reported),
                "alive": running.alive()}
    finally:
        running.stop()
        shutil.rmtree(base, ignore_errors=True)


_RACE_TRY = re.compile(r"^r(\d+)/a/b/c$")


def measure_race(tools, watcher, root, tries, pause_ms):
    """Fraction of the tries whose file f in a fresh a/b/c was reported."""
    os.makedirs(os.path.join(root, "ready"))
    running = watcher.launch(root)
    try:
        if wait_until_watched(tools, running, os.path.join(root, "ready"), "ready/") is None:
            return None
        reader = OutputReader(running.fd)
        reported = set()
        subprocess.run([tools.race, root, str(tries), str(pause_ms)], check=True)
        _collect(reader, watcher, root, reported, settle_s=2.0)
        hits = {int(m.group(1)) for m in map(_RACE_TRY.match, reported) if m}
        return len(hits) / tries
    finally:
        running.stop()
        shutil.rmtree(root, ignore_errors=True)


def percentile(values, fraction):
    """Nearest-rank percentile."""
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * fraction // 1))
    return ordered[int(rank) - 1]


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None
