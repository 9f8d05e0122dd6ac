"""bench/run: builds, then measures every watcher side by side in one run."""
import argparse
import contextlib
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile

from . import backends, build, file_level, footprint, report, scenarios, watchers
from .build import say

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = ("make_tree", "race_driver", "burst", "latency_probe", "busy_writer")
SLOW_RUN_S = 30  # a watcher this slow at a size is measured once there, and not at larger sizes
SECTIONS = ["setup", "latency", "burst", "race", "outside", "backends", "file-level", "footprint"]


def parse(argv):
    parser = argparse.ArgumentParser(prog="bench/run", description=__doc__)
    parser.add_argument("--out", default="bench-report", help="report folder (default bench-report/)")
    parser.add_argument("--quick", action="store_true", help="trees of 1k and 10k folders only")
    parser.add_argument("--no-build", action="store_true",
                        help="measure the existing build/release and installed peers")
    parser.add_argument("--trials", type=int, default=60, help="latency trials (default 60)")
    parser.add_argument("--only", nargs="+", choices=SECTIONS, default=SECTIONS, metavar="PART",
                        help=f"measure only these parts, of {', '.join(SECTIONS)}")
    return parser.parse_args(argv)


def helper_tools(bin_dir, out_dir):
    """The C helpers from the Release build, or compiled here when that
    build could not make them."""
    if all(os.access(os.path.join(bin_dir, f"bench_{t}"), os.X_OK) for t in TOOLS):
        return scenarios.Tools(bin_dir)
    own = os.path.join(out_dir, "tools")
    os.makedirs(own, exist_ok=True)
    for tool in TOOLS:
        subprocess.run(["cc", "-O2", "-o", os.path.join(own, f"bench_{tool}"),
                        os.path.join(SOURCE, "bench", "tools", f"{tool}.c")], check=True)
    return scenarios.Tools(own)


def last_words(log_dir, watcher):
    """The last lines the watcher wrote to its log, to say why it stopped."""
    try:
        with open(os.path.join(log_dir, f"{watcher.name}.log"), errors="replace") as log:
            lines = [line.strip() for line in log if line.strip()]
    except OSError:
        return ""
    return f' (its last words: "{" / ".join(lines[-2:])[:200]}")' if lines else ""


def measure_setups(tools, running, sizes, repeats, work, log_dir, results, notes):
    slow_at = {}  # watcher name -> the size at which it was too slow
    for size in sizes:
        root = os.path.join(work, f"tree-{size // 1000}k")
        deepest = scenarios.make_tree(tools, root, size)
        scenarios.warm(root)
        for rep in range(repeats[size]):
            for w in running:
                if w.name in slow_at and (rep > 0 or size != slow_at[w.name]):
                    continue
                seconds, rss, failure = scenarios.measure_setup(tools, w, root, deepest)
                say(f"setup {size} #{rep + 1} {w.name}: "
                    f"{failure or f'{seconds:.3f} s'}, rss {rss} KiB")
                if failure:
                    notes.append(f"{w.name}: {failure} during setup at {size} folders"
                                 f"{last_words(log_dir, w)}")
                results["setup"][w.name].setdefault(str(size), []).append(seconds)
                results["rss"][w.name].setdefault(str(size), []).append(rss)
                if failure or seconds > SLOW_RUN_S:
                    if w.name not in slow_at and not failure:
                        notes.append(f"{w.name}: took over {SLOW_RUN_S} s (or timed out) at "
                                     f"{size} folders; measured once there, not beyond")
                    slow_at.setdefault(w.name, size)
        if size != 1000:
            shutil.rmtree(root, ignore_errors=True)


@contextlib.contextmanager
def busy_or_not(tools, work, busy, notes):
    """The busy writer in a folder of `work` (the trees' file system) while
    the block runs, when `busy`; a note when it fell behind its rate."""
    if not busy:
        yield None
        return
    with scenarios.busy_elsewhere(tools, os.path.join(work, "busy")) as outcome:
        yield outcome
    rate = outcome["rate"]
    if rate is None or rate < 0.95 * scenarios.BUSY_RATE:
        notes.append(f"busy writer: kept up {rate or 0:.0f} files a second of the "
                     f"{scenarios.BUSY_RATE} asked for")


def measure_bursts(tools, running, repeats, work, log_dir, results, notes, suffix):
    for rep in range(repeats):
        for i, w in enumerate(running):
            outcome = scenarios.measure_burst(tools, w, os.path.join(work, f"burst-{rep}-{i}"),
                                              100)
            if outcome:
                results["burst" + suffix][w.name].append(outcome)
            if outcome and not outcome["alive"]:
                notes.append(f"{w.name}: exited during burst #{rep + 1}{suffix.replace('_', ' ')}"
                             f"{last_words(log_dir, w)}")
            say(f"burst{suffix.replace('_', ' ')} #{rep + 1} {w.name}: {outcome}")


def measure_outside(tools, running, repeats, work, log_dir, results, notes):
    """As root on a tmpfs of its own, so that a whole-file-system mark hears
    this burst and not the rest of the machine's traffic."""
    with backends.private_file_system(os.path.join(work, "outside")) as fs:
        for rep in range(repeats):
            for i, w in enumerate(running):
                outcome = scenarios.measure_outside(tools, w, os.path.join(fs, f"o-{rep}-{i}"), 100)
                if outcome:
                    results["outside"][w.name].append(outcome)
                    if outcome["outside_lines"]:
                        notes.append(f"{w.name}: printed {outcome['outside_lines']} lines for "
                                     "changes outside its tree")
                    if not outcome["alive"]:
                        notes.append(f"{w.name}: exited during the outside burst"
                                     f"{last_words(log_dir, w)}")
                say(f"outside #{rep + 1} {w.name}: {outcome}")


def main(argv):
    args = parse(argv)
    out_dir = os.path.abspath(args.out)
    log_dir = os.path.join(out_dir, "logs")
    os.makedirs(log_dir, exist_ok=True)
    if not args.no_build:
        build.install_peers(SOURCE)
        build.release_build(SOURCE, os.path.join(log_dir, "build.log"))
    build.raise_watch_limit()
    bin_dir = os.path.join(SOURCE, "build", "release", "bin")
    tools = helper_tools(bin_dir, out_dir)

    every = [watchers.Inotifywait(log_dir), watchers.Fswatch(log_dir), watchers.Watchman(log_dir),
             # As root, on the whole-file-system fanotify mark; then on inotify, what an
             # unprivileged user gets.
             watchers.DirsentryCli(log_dir, os.path.join(bin_dir, "dirsentry")),
             watchers.DirsentryCli(log_dir, os.path.join(bin_dir, "dirsentry"), "inotify",
                                   "DIRSENTRY_BACKEND"),
             # The bare stream on inotify, the backend every user has; the backends are
             # compared with each other further down.
             watchers.StreamHost(log_dir, os.path.join(bin_dir, "bench_stream_host"), "inotify",
                                 "DIRSENTRY_BACKEND")]
    names = [w.name for w in every]
    running = [w for w in every if w.available()]
    notes = [f"{w.name}: n/a, {w.missing_reason()}" for w in every if not w.available()]
    sizes = [1000, 10000] if args.quick else [1000, 10000, 100000]
    repeats = {1000: 5, 10000: 5, 100000: 3}
    burst_repeats = 2 if args.quick else 3
    results = {"when": datetime.datetime.now().isoformat(timespec="minutes"), "quick": args.quick,
               "repeats": {s: repeats[s] for s in sizes}, "burst_repeats": burst_repeats,
               "trials": args.trials, "ours": {w.name: w.ours for w in every},
               "setup": {n: {} for n in names}, "rss": {n: {} for n in names},
               "latency": {n: [] for n in names}, "burst": {n: [] for n in names},
               "latency_busy": {n: [] for n in names}, "burst_busy": {n: [] for n in names},
               "outside": {n: [] for n in names}, "busy_rate": scenarios.BUSY_RATE,
               "race": {n: None for n in names}}

    work = tempfile.mkdtemp(prefix="dirsentry-bench-")
    try:
        if "setup" in args.only:
            measure_setups(tools, running, sizes, repeats, work, log_dir, results, notes)
        latency_root = os.path.join(work, "tree-1k")
        if not os.path.isdir(latency_root) and "latency" in args.only:
            scenarios.make_tree(tools, latency_root, 1000)
            scenarios.warm(latency_root)
        # Quiet, then busy: a writer elsewhere on the same file system.
        for busy in (False, True):
            if not {"latency", "burst"} & set(args.only):
                break
            suffix = "_busy" if busy else ""
            with busy_or_not(tools, work, busy, notes) as _:
                if "latency" in args.only:
                    for w in running:
                        values = scenarios.measure_latency(tools, w, latency_root, "d4/d2",
                                                           args.trials, 500)
                        results["latency" + suffix][w.name] = values or []
                        say(f"latency{' busy' if busy else ''} {w.name}: median "
                            f"{scenarios.median(values or []) if values else 'n/a'} s")
                if "burst" in args.only:
                    measure_bursts(tools, running, burst_repeats, work, log_dir, results, notes,
                                   suffix)

        if "race" in args.only:
            for i, w in enumerate(running):
                fraction = scenarios.measure_race(tools, w, os.path.join(work, f"race-{i}"), 100,
                                                  20)
                results["race"][w.name] = fraction
                say(f"race {w.name}: {fraction}")

        if "outside" in args.only:
            measure_outside(tools, running, burst_repeats, work, log_dir, results, notes)

        if "backends" in args.only and os.access(os.path.join(bin_dir, "bench_stream_host"),
                                                 os.X_OK):
            results["backends"] = backends.measure(tools, bin_dir, log_dir, work, args.quick, say)

        if "file-level" in args.only and os.access(os.path.join(bin_dir, "dirsentry"), os.X_OK):
            results["file_level"] = file_level.measure(tools, bin_dir, log_dir, work, args.quick,
                                                       say, trials=args.trials)

        if "footprint" in args.only and os.access(os.path.join(bin_dir, "dirsentry"), os.X_OK):
            results["footprint"] = footprint.measure(tools, bin_dir, log_dir, work, say)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    with open(os.path.join(out_dir, "results.json"), "w") as raw:
        json.dump(results, raw, indent=1)
    invocations = {w.name: w.invocation() for w in every}
    report.write_markdown(os.path.join(out_dir, "report.md"), results, sizes, names, invocations,
                          notes)
    if "backends" in results:
        with open(os.path.join(out_dir, "report.md"), "a") as markdown:
            markdown.write("\n" + "\n".join(backends.rows(results["backends"])) + "\n")
    if "file_level" in results:
        with open(os.path.join(out_dir, "report.md"), "a") as markdown:
            markdown.write("\n" + "\n".join(file_level.rows(results["file_level"])) + "\n")
    if "footprint" in results:
        with open(os.path.join(out_dir, "report.md"), "a") as markdown:
            markdown.write("\n" + "\n".join(footprint.rows(results["footprint"])) + "\n")
    report.write_plots(out_dir, results, sizes, names)
    say(f"report written to {os.path.join(out_dir, 'report.md')}")
    print(report.table(results, sizes, names))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
