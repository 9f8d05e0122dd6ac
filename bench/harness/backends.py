"""The platform layer's event stream backends side by side: setup time and
resident memory on a large tree (against `inotifywait -r` too), CPU per event
inside the watched tree, and what changes in an unrelated busy part of the
same file system cost a stream that is not told of them.

    python3 -m harness.backends BIN_DIR [--quick]   (from bench/)

bench/run measures this too and adds the rows to its report."""
import argparse
import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from . import procfs, scenarios, watchers
from .output_reader import OutputReader

VARIABLE = "DIRSENTRY_BACKEND"
WHOLE_FS = "fanotify-filesystem"
INOTIFY = "inotify"
BURST_FILES = 100  # files per folder in a tree of 1k folders: 100k creations
OUTSIDE_FOLDERS = 100  # folders of the unrelated busy area: 10k creations


@contextlib.contextmanager
def private_file_system(work):
    """A tmpfs of its own below `work` when root, else `work` itself: a mark
    on a whole file system then sees this benchmark's changes alone, not the
    rest of the machine's."""
    point = os.path.join(work, "fs")
    os.makedirs(point)
    mounted = os.geteuid() == 0 and subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=4g", "dirsentry-bench", point],
        stderr=subprocess.DEVNULL).returncode == 0
    try:
        yield point
    finally:
        if mounted:
            subprocess.run(["umount", "-l", point])


def _stream(log_dir, bin_dir, backend):
    return watchers.StreamHost(log_dir, os.path.join(bin_dir, "bench_stream_host"), backend,
                               VARIABLE)


def _median(values):
    return scenarios.median([v for v in values if v is not None])


def _resident_kib(pid):
    """Resident KiB; of those the private anonymous ones (the rest are the
    shared libraries' pages, the same for every backend); and the
    proportional set, each shared page divided among the processes that map
    it."""
    found = {}
    for name in ("status", "smaps_rollup"):
        with open(f"/proc/{pid}/{name}") as status:
            for line in status:
                key = line.split(":", 1)[0]
                if key in ("VmRSS", "RssAnon", "Pss"):
                    found[key] = int(line.split()[1])
    return found.get("VmRSS"), found.get("RssAnon"), found.get("Pss")


def _own_setup(watcher, root, limit_s=60):
    """Seconds from the stream's start call until every folder is watched,
    as the stream host itself reports them (process start-up left out), and
    its memory 0.3 s after that, as _resident_kib gives it; Nones when it
    never got ready."""
    running = watcher.launch(root)
    try:
        reader = OutputReader(running.fd)
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline:
            for line in reader.take():
                parts = line.split()
                if len(parts) == 4 and parts[0] == "ready":
                    time.sleep(0.3)
                    return (float(parts[3]), *_resident_kib(running.proc.pid))
            time.sleep(0.01)
        return None, None, None, None
    finally:
        running.stop()


def _setup(tools, contenders, work, size, repeats, say):
    """Median setup seconds, resident and anonymous resident KiB of each
    contender at `size`."""
    root = os.path.join(work, f"backends-{size}")
    deepest = scenarios.make_tree(tools, root, size)
    scenarios.warm(root)
    seconds, rss, anon, pss, own = ({w.name: [] for w in contenders} for _ in range(5))
    try:
        for rep in range(repeats):
            for w in contenders:
                running = w.launch_for_setup(root)
                try:
                    s = scenarios.wait_until_watched(tools, running, os.path.join(root, deepest),
                                                     w.setup_markers(deepest))
                    kib = anon_kib = pss_kib = None
                    if s is not None:
                        time.sleep(0.3)
                        kib, anon_kib, pss_kib = _resident_kib(running.proc.pid)
                finally:
                    running.stop()
                say(f"backends: setup {size} #{rep + 1} {w.name}: "
                    f"{'failed' if s is None else f'{s:.3f} s'}, rss {kib} KiB, anon {anon_kib} KiB")
                if isinstance(w, watchers.StreamHost):
                    # The end-to-end setup may end before the crawl does (a
                    # depth-first crawl reaches the deepest folder early):
                    # memory is taken once the stream says every folder is watched.
                    own_s, kib, anon_kib, pss_kib = _own_setup(w, root)
                    own[w.name].append(own_s)
                    say(f"backends: own setup {size} #{rep + 1} {w.name}: {own_s} s, "
                        f"rss {kib} KiB, anon {anon_kib} KiB, pss {pss_kib} KiB")
                seconds[w.name].append(s)
                rss[w.name].append(kib)
                anon[w.name].append(anon_kib)
                pss[w.name].append(pss_kib)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return tuple({n: _median(v) for n, v in d.items()}
                 for d in (seconds, rss, anon, pss, own))


def _outside_cost(tools, watcher, work, folders):
    """CPU seconds the stream spends while another folder of the same file
    system takes `folders` x BURST_FILES creations, and what it reported."""
    base = tempfile.mkdtemp(prefix="outside-", dir=work)
    watched = os.path.join(base, "watched")
    busy = os.path.join(base, "busy")
    os.makedirs(os.path.join(watched, "ready"))
    scenarios.make_tree(tools, busy, folders)
    running = watcher.launch(watched)
    try:
        ready = os.path.join(watched, "ready")
        if scenarios.wait_until_watched(tools, running, ready, "ready/") is None:
            return None
        reader = OutputReader(running.fd)
        time.sleep(0.5)
        reader.take()
        before = scenarios.total(running.pids, procfs.cpu_seconds)
        done = subprocess.run([tools.burst, busy, str(BURST_FILES)], check=True,
                              stdout=subprocess.PIPE, text=True)
        time.sleep(1.0)  # the stream reads what is queued
        cpu = scenarios.total(running.pids, procfs.cpu_seconds) - before
        return {"cpu_s": cpu, "events": int(done.stdout.split()[1]),
                "reported": len([line for line in reader.take() if line])}
    finally:
        running.stop()
        shutil.rmtree(base, ignore_errors=True)


def measure(tools, bin_dir, log_dir, work, quick, say):
    with private_file_system(work) as fs:
        return _measure(tools, bin_dir, log_dir, fs, quick, say)


def _measure(tools, bin_dir, log_dir, work, quick, say):
    size = 10000 if quick else 100000
    repeats = 2 if quick else 3
    whole, inotify = _stream(log_dir, bin_dir, WHOLE_FS), _stream(log_dir, bin_dir, INOTIFY)
    peers = [w for w in (watchers.Inotifywait(log_dir),) if w.available()]
    seconds, rss, anon, pss, own = _setup(tools, [whole, inotify, *peers], work, size,
                                          repeats, say)

    burst = {}
    for w in (whole, inotify):
        runs = [scenarios.measure_burst(tools, w, os.path.join(work, f"bb-{w.backend}-{r}"),
                                        BURST_FILES) for r in range(repeats)]
        runs = [r for r in runs if r]
        say(f"backends: burst {w.name}: {runs}")
        burst[w.name] = {"cpu_s": _median([r["cpu_s"] for r in runs]),
                         "events": runs[0]["touched"] * BURST_FILES if runs else None,
                         "complete": all(r["reported"] == r["touched"] for r in runs)}
    outside = [_outside_cost(tools, whole, work, OUTSIDE_FOLDERS) for _ in range(repeats)]
    outside = [o for o in outside if o]
    say(f"backends: outside {whole.name}: {outside}")
    return {"size": size, "setup": seconds, "own_setup": own, "rss": rss, "anon": anon, "pss": pss, "burst": burst,
            "outside": {"cpu_s": _median([o["cpu_s"] for o in outside]),
                        "events": outside[0]["events"] if outside else None,
                        "reported": max((o["reported"] for o in outside), default=None)},
            "names": {"whole": whole.name, "inotify": inotify.name,
                      "peer": peers[0].name if peers else None}}


def _ratio(num, den):
    return f"{num / den:.1f}x" if num is not None and den else "n/a"


def _per_event_us(run):
    if not run or run["cpu_s"] is None or not run["events"]:
        return None
    return run["cpu_s"] / run["events"] * 1e6


def rows(result):
    """Markdown lines: each figure of the whole-file-system mark against the
    inotify backend and `inotifywait -r`, as ratios measured in this run."""
    n = result["names"]
    whole, inotify, peer = n["whole"], n["inotify"], n["peer"]
    setup, rss = result["setup"], result["rss"]
    size = f"{result['size'] // 1000}k"
    lines = [f"## Backends ({VARIABLE}={WHOLE_FS} against {INOTIFY} and inotifywait -r)", "",
             "| figure | " + " | ".join(x for x in (whole, inotify, peer) if x) + " | ratio |",
             "|---" * (3 + bool(peer)) + "|---|"]

    def row(label, values, ratio):
        cells = " | ".join("n/a" if v is None else f"{v:.3g}" for v in values)
        lines.append(f"| {label} | {cells} | {ratio} |")

    names = [x for x in (whole, inotify, peer) if x]
    row(f"setup at {size} folders (s)", [setup.get(x) for x in names],
        ", ".join(f"{_ratio(setup.get(x), setup.get(whole))} faster than {x}"
                  for x in names[1:]))
    own = result["own_setup"]
    row(f"stream start until every folder is watched, {size} folders (s)",
        [own.get(whole), own.get(inotify)] + ([None] if peer else []),
        f"{_ratio(own.get(inotify), own.get(whole))} faster than {inotify}")
    row(f"resident at {size} folders (KiB)", [rss.get(x) for x in names],
        ", ".join(f"{_ratio(rss.get(x), rss.get(whole))} smaller than {x}" for x in names[1:]))
    anon = result["anon"]
    row(f"of which private (anonymous) at {size} (KiB)", [anon.get(x) for x in names],
        ", ".join(f"{_ratio(anon.get(x), anon.get(whole))} smaller than {x}" for x in names[1:]))
    pss = result["pss"]
    row(f"proportional (Pss) at {size} folders (KiB)", [pss.get(x) for x in names],
        ", ".join(f"{_ratio(pss.get(x), pss.get(whole))} smaller than {x}" for x in names[1:]))
    us = {x: _per_event_us(result["burst"].get(x)) for x in (whole, inotify)}
    row("CPU per event inside the tree (us)", [us[whole], us[inotify]] + ([None] if peer else []),
        f"{_ratio(us[whole], us[inotify])} of {inotify}")
    out = result["outside"]
    per_10k = out["cpu_s"] / out["events"] * 1e4 * 1e3 if out["cpu_s"] is not None and \
        out["events"] else None
    inside_10k = us[whole] * 1e4 / 1e3 if us[whole] is not None else None
    row("CPU per 10k events outside the folder (ms)",
        [per_10k, None] + ([None] if peer else []),
        f"{_ratio(per_10k, inside_10k)} of 10k inside; {out['reported']} lines reported")
    lines.append("")
    incomplete = [x for x, b in result["burst"].items() if not b["complete"]]
    if incomplete:
        lines.append(f"Burst not fully reported by: {', '.join(incomplete)}.")
        lines.append("")
    return lines


def main(argv):
    parser = argparse.ArgumentParser(prog="harness.backends")
    parser.add_argument("bin_dir")
    parser.add_argument("--quick", action="store_true", help="a tree of 10k folders")
    args = parser.parse_args(argv)
    work = tempfile.mkdtemp(prefix="dirsentry-backends-")
    log_dir = os.path.join(work, "logs")
    os.makedirs(log_dir)
    try:
        result = measure(scenarios.Tools(args.bin_dir), args.bin_dir, log_dir, work, args.quick,
                         lambda text: print(text, file=sys.stderr, flush=True))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(result))
    print("\n".join(rows(result)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
