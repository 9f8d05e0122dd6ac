"""Resident memory of the command line beside `inotifywait -r`, each on an
empty folder and on trees of 1k and 10k folders, on both backends of ours:
what a user's `dirsentry -r` holds once it watches, as ratios in this run.

    python3 -m harness.footprint BIN_DIR   (from bench/)

bench/run measures this too and adds the rows to its report."""
import argparse
import os
import shutil
import sys
import tempfile
import time

from . import procfs, scenarios, watchers

SIZES = [0, 1000, 10000]
REPEATS = 5
# Once the deepest folder's change is reported, resident memory is read again
# until it has held still this long: a watcher may go on setting up after it
# reports (a whole-file-system mark handing the tree over to marks per folder).
SETTLE_S = 0.5
SETTLE_LIMIT_S = 10.0


def contenders(bin_dir, log_dir):
    binary = os.path.join(bin_dir, "dirsentry")
    return [watchers.Inotifywait(log_dir),
            # As root, on the whole-file-system fanotify mark; then on inotify.
            watchers.DirsentryCli(log_dir, binary),
            watchers.DirsentryCli(log_dir, binary, "inotify", "DIRSENTRY_BACKEND")]


def _settled(pids):
    """Resident KiB of `pids` once it has not changed for SETTLE_S (or at
    SETTLE_LIMIT_S)."""
    last = scenarios.total(pids, procfs.rss_kib)
    steady_since = time.monotonic()
    give_up = steady_since + SETTLE_LIMIT_S
    while time.monotonic() < give_up:
        time.sleep(0.1)
        now = scenarios.total(pids, procfs.rss_kib)
        if now != last:
            last, steady_since = now, time.monotonic()
        elif time.monotonic() - steady_since >= SETTLE_S:
            break
    return last


def _resident(tools, watcher, root, deepest):
    """Resident KiB of the watcher's processes once it reports a change in
    the deepest folder (the root itself for an empty folder) and its memory
    has settled; None when it never reported."""
    running = watcher.launch(root)
    try:
        folder = os.path.join(root, deepest) if deepest else root
        if scenarios.wait_until_watched(tools, running, folder, deepest + "/") is None:
            return None
        return _settled(running.pids)
    finally:
        running.stop()


def measure(tools, bin_dir, log_dir, work, say):
    """Median resident KiB of each contender at each size."""
    every = [w for w in contenders(bin_dir, log_dir) if w.available()]
    results = {"sizes": SIZES, "names": [w.name for w in every],
               "rss": {w.name: {} for w in every}}
    for size in SIZES:
        root = os.path.join(work, f"footprint-{size}")
        os.makedirs(root)
        deepest = scenarios.make_tree(tools, root, size) if size else ""
        scenarios.warm(root)
        try:
            for w in every:
                values = [_resident(tools, w, root, deepest) for _ in range(REPEATS)]
                kib = scenarios.median([v for v in values if v is not None])
                results["rss"][w.name][str(size)] = kib
                say(f"footprint {size} folders {w.name}: {values} KiB, median {kib}")
        finally:
            shutil.rmtree(root, ignore_errors=True)
    return results


def rows(results):
    """Markdown lines: each contender's resident MiB and its ratio to
    inotifywait's at the same size."""
    names = results["names"]
    peer = watchers.Inotifywait.name
    lines = ["## Footprint (resident memory once watching)", "",
             "| folders | " + " | ".join(names) + " | " +
             " | ".join(f"{n} / {peer}" for n in names if n != peer) + " |",
             "|---" * (1 + 2 * len(names) - 1) + "|"]
    for size in results["sizes"]:
        rss = {n: results["rss"][n].get(str(size)) for n in names}
        cells = [f"{rss[n] / 1024:.1f} MiB" if rss[n] else "n/a" for n in names]
        ratios = [f"{rss[n] / rss[peer]:.2f}x" if rss[n] and rss.get(peer) else "n/a"
                  for n in names if n != peer]
        lines.append(f"| {size or 'empty'} | " + " | ".join(cells + ratios) + " |")
    return lines


def main(argv):
    parser = argparse.ArgumentParser(prog="harness.footprint", description=__doc__)
    parser.add_argument("bin_dir")
    args = parser.parse_args(argv)
    work = tempfile.mkdtemp(prefix="dirsentry-footprint-")
    log_dir = os.path.join(work, "logs")
    os.makedirs(log_dir)
    try:
        results = measure(scenarios.Tools(args.bin_dir), args.bin_dir, log_dir, work,
                          lambda text: print(text, file=sys.stderr))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\n".join(rows(results)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
