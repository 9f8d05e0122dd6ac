"""File-level watching side by side: `dirsentry -r --files --json` against
inotifywait and fswatch in their file modes. First-event latency, CPU and
completeness for a burst of new files (also with the kernel queue forced to
overflow), and what leaving node_modules out with --exclude saves.

    python3 -m harness.file_level BIN_DIR [--quick] [--only latency|burst|overflow|exclusion...]
    (from bench/; the overflow scenario only as root)

bench/run measures this too and adds the rows to its report."""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from . import procfs, scenarios, watchers
from .output_reader import OutputReader

EVENTS = "modify,attrib,close_write,move,create,delete"
BURST_FILES = 100  # per folder of a 1k-folder tree: 100k new files
EXCLUDED_SHARE = 0.9  # of the exclusion tree's folders, all below node_modules


class InotifywaitFiles(watchers.Watcher):
    name = "inotifywait --format"

    def command(self, root):
        return ["inotifywait", "-m", "-r", "-q", "--format", "%w%f %e", "-e", EVENTS, root]

    def items(self, line):
        """(path, created) of the item a line names."""
        path, _, events = line.rpartition(" ")
        return path, "CREATE" in events.split(",")


class FswatchFiles(watchers.Fswatch):
    name = "fswatch -x"

    def command(self, root):
        plain = super().command(root)
        return plain[:3] + ["-x"] + plain[3:]

    def items(self, line):
        # "PATH Flag Flag...": the flags are single words after the path.
        words = line.split(" ")
        flags = [w for w in words[1:] if w[:1].isupper()]
        path = " ".join(words[:len(words) - len(flags)])
        return path, "Created" in flags


class DirsentryFiles(watchers.DirsentryCli):
    name = "dirsentry -r -f --json"

    def __init__(self, log_dir, binary, extra=(), backend=None):
        super().__init__(log_dir, binary)
        # The folder-level watcher names its instances; results are keyed by this one's name.
        self.name = DirsentryFiles.name
        self.extra = list(extra)
        self.backend = backend
        if self.extra:
            self.name += " " + " ".join(self.extra)

    def _log(self):
        return open(os.path.join(self.log_dir, "dirsentry-files.log"), "ab")

    def command(self, root):
        return [self.binary, "-r", "-f", "--json", *self.extra, root]

    def invocation(self):
        return " ".join(["build/release/bin/dirsentry", *self.command("ROOT")[1:]])

    def items(self, line):
        try:
            record = json.loads(line)
        except ValueError:
            return "", False
        return record.get("path", ""), "created" in record.get("kinds", [])


def _wait_for_file(tools, running, folder):
    """Seconds until the watcher names FOLDER/probe, or None."""
    return scenarios.wait_until_watched(tools, running, folder, os.path.basename(folder) + "/probe")


def latency(tools, watcher, root, trials):
    values = scenarios.measure_latency(tools, watcher, root, "d4/d2", trials, 500)
    return [v for v in values or [] if v is not None], sum(v is None for v in values or [])


def burst(tools, watcher, work):
    """CPU seconds for 100k new files in 1k folders, and the share of them
    reported as created."""
    root = os.path.join(work, "burst")
    deepest = scenarios.make_tree(tools, root, 1000)
    scenarios.warm(root)
    running = watcher.launch(root)
    try:
        if _wait_for_file(tools, running, os.path.join(root, deepest)) is None:
            return None
        reader = OutputReader(running.fd)
        time.sleep(0.5)
        reader.take()
        before = scenarios.total(running.pids, procfs.cpu_seconds)
        made = subprocess.run([tools.burst, root, str(BURST_FILES)], check=True,
                              stdout=subprocess.PIPE, text=True).stdout.split()
        created = set()
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            for line in reader.take():
                path, is_created = watcher.items(line)
                if is_created and "/burst-" in path:
                    created.add(path)
            if reader.quiet_for() >= 1.5:
                break
            time.sleep(0.05)
        cpu = scenarios.total(running.pids, procfs.cpu_seconds) - before
        return {"cpu_s": cpu, "made": int(made[1]), "created": len(created)}
    finally:
        running.stop()
        shutil.rmtree(root, ignore_errors=True)


QUEUE_SETTING = "/proc/sys/fs/inotify/max_queued_events"
FORCED_QUEUE = 256  # events: far fewer than the burst's


def overflow(tools, watcher, work):
    """With the kernel queue made small for this watcher's inotify instance
    (the limit is read when the instance is made, and put back at once) and
    the watcher stopped during the burst, the share of the burst's folders
    either fully reported or signalled by a rescan of themselves or a folder
    above them."""
    root = os.path.join(work, "overflow")
    deepest = scenarios.make_tree(tools, root, 1000)
    scenarios.warm(root)
    touched = {d[len(root) + 1:] for d, _, _ in os.walk(root) if d != root}
    with open(QUEUE_SETTING) as setting:
        saved = setting.read().strip()
    try:
        with open(QUEUE_SETTING, "w") as setting:
            setting.write(str(FORCED_QUEUE))
        running = watcher.launch(root)
        ready = _wait_for_file(tools, running, os.path.join(root, deepest))
    finally:
        with open(QUEUE_SETTING, "w") as setting:
            setting.write(saved)
    try:
        if ready is None:
            return None
        reader = OutputReader(running.fd)
        # Held still while the burst fills its queue, so that it overflows
        # however fast the watcher reads.
        os.kill(running.proc.pid, signal.SIGSTOP)
        try:
            subprocess.run([tools.burst, root, str(BURST_FILES)], check=True,
                           stdout=subprocess.DEVNULL)
        finally:
            os.kill(running.proc.pid, signal.SIGCONT)
        resumed = time.monotonic()
        created, rescanned = {}, set()
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            for line in reader.take():
                try:
                    record = json.loads(line)
                except ValueError:
                    continue
                relative = os.path.relpath(record.get("path", ""), root)
                relative = "" if relative == "." else relative
                if "rescan" in record.get("kinds", []):
                    rescanned.add(relative)
                elif "created" in record.get("kinds", []) and "/burst-" in "/" + relative:
                    folder = os.path.dirname(relative)
                    created[folder] = created.get(folder, 0) + 1
            if reader.quiet_for() >= 5 and time.monotonic() - resumed >= 5:
                break
            time.sleep(0.05)

        def signalled(folder):
            parts = folder.split("/")
            return any("/".join(parts[:i]) in rescanned for i in range(len(parts) + 1))

        complete = [f for f in touched if created.get(f, 0) >= BURST_FILES]
        covered = [f for f in touched if created.get(f, 0) >= BURST_FILES or signalled(f)]
        return {"touched": len(touched), "complete": len(complete), "covered": len(covered),
                "rescans": len(rescanned)}
    finally:
        running.stop()
        shutil.rmtree(root, ignore_errors=True)


def exclusion(tools, contenders, work, folders, say):
    """Setup seconds and resident KiB of each contender on a tree of
    `folders` folders, EXCLUDED_SHARE of them below node_modules."""
    root = os.path.join(work, "exclusion")
    kept = int(folders * (1 - EXCLUDED_SHARE))
    os.makedirs(root)
    deepest = "src/" + scenarios.make_tree(tools, os.path.join(root, "src"), kept - 1)
    scenarios.make_tree(tools, os.path.join(root, "node_modules"), folders - kept - 1)
    scenarios.warm(root)
    alone = os.path.join(work, "kept-alone")
    alone_deepest = scenarios.make_tree(tools, alone, kept - 1)
    scenarios.warm(alone)
    results = {}
    try:
        for label, watcher, tree, probe in contenders(root, deepest, alone, alone_deepest):
            running = watcher.launch(tree)
            try:
                seconds = _wait_for_file(tools, running, os.path.join(tree, probe))
                time.sleep(0.3)
                kib = scenarios.total(running.pids, procfs.rss_kib) if seconds else None
            finally:
                running.stop()
            results[label] = {"setup_s": seconds, "rss_kib": kib}
            say(f"file level: exclusion {label}: {seconds} s, {kib} KiB")
    finally:
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(alone, ignore_errors=True)
    return results


def measure(tools, bin_dir, log_dir, work, quick, say, only=None, trials=60):
    cli = os.path.join(bin_dir, "dirsentry")
    every = [InotifywaitFiles(log_dir), FswatchFiles(log_dir), DirsentryFiles(log_dir, cli)]
    running = [w for w in every if w.available()]
    results = {"latency": {}, "unanswered": {}, "burst": {}, "exclusion": {}}
    if only is None or "latency" in only:
        root = os.path.join(work, "latency")
        scenarios.make_tree(tools, root, 1000)
        scenarios.warm(root)
        for w in running:
            results["latency"][w.name], results["unanswered"][w.name] = latency(tools, w, root,
                                                                                trials)
            say(f"file level: latency {w.name}: median "
                f"{scenarios.median(results['latency'][w.name])} s")
        shutil.rmtree(root, ignore_errors=True)
    if only is None or "burst" in only:
        for rep in range(2 if quick else 3):
            for w in running:
                outcome = burst(tools, w, work)
                results["burst"].setdefault(w.name, []).append(outcome)
                say(f"file level: burst #{rep + 1} {w.name}: {outcome}")
    if (only is None or "overflow" in only) and os.geteuid() == 0:
        results["overflow"] = overflow(tools, DirsentryFiles(log_dir, cli, backend="inotify"), work)
        say(f"file level: forced overflow: {results['overflow']}")
    if only is None or "exclusion" in only:
        # On inotify, where every folder watched costs a watch; the
        # whole-file-system mark costs the same whatever the tree.
        excluding = DirsentryFiles(log_dir, cli, ["--exclude", "**/node_modules"], "inotify")
        literal = DirsentryFiles(log_dir, cli, ["--exclude", "node_modules"], "inotify")
        plain = DirsentryFiles(log_dir, cli, backend="inotify")

        def contenders(root, deepest, alone, alone_deepest):
            return [("excluded by '**/node_modules'", excluding, root, deepest),
                    ("excluded by 'node_modules'", literal, root, deepest),
                    ("kept part alone", plain, alone, alone_deepest),
                    ("whole tree", plain, root, deepest)]

        results["exclusion"] = exclusion(tools, contenders, work, 10000 if quick else 100000, say)
    return results


def _ratio(ours, peer):
    return "n/a" if ours is None or not peer else f"{ours / peer:.3g}x"


def rows(results):
    """Markdown lines: each figure of ours beside the peers and as ratios."""
    ours = DirsentryFiles.name
    lines = ["### File level", "", "| figure | " + " | ".join(
        [InotifywaitFiles.name, FswatchFiles.name, ours]) + " | ours / inotifywait | ours / fswatch |",
        "|---|---|---|---|---|---|"]

    def add(label, values):
        cells = [values.get(n) for n in (InotifywaitFiles.name, FswatchFiles.name, ours)]
        shown = ["n/a" if c is None else f"{c:.3g}" for c in cells]
        lines.append(f"| {label} | " + " | ".join(shown) +
                     f" | {_ratio(cells[2], cells[0])} | {_ratio(cells[2], cells[1])} |")

    latency = results.get("latency", {})
    add("first-event latency, median (ms)",
        {n: scenarios.median(v) * 1000 if v else None for n, v in latency.items()})
    add("first-event latency, p99 (ms)",
        {n: scenarios.percentile(v, 0.99) * 1000 if v else None for n, v in latency.items()})
    bursts = {n: [b for b in v if b] for n, v in results.get("burst", {}).items()}
    add("100k new files in 1k folders: CPU (ms)",
        {n: scenarios.median([b["cpu_s"] * 1000 for b in v]) for n, v in bursts.items()})
    add("100k new files: reported as created (%)",
        {n: scenarios.median([100 * b["created"] / b["made"] for b in v])
         for n, v in bursts.items()})
    forced = results.get("overflow")
    if forced:
        lines.append(f"| forced overflow (inotify, queue of {FORCED_QUEUE}): folders fully reported "
                     f"or signalled (%) | | | {100 * forced['covered'] / forced['touched']:.3g} | | |")
    exclusion = results.get("exclusion", {})
    if exclusion:
        lines += ["", "| node_modules holding 90% of the tree, inotify | setup (ms) | RSS (MiB) |",
                  "|---|---|---|"]
        for label, figures in exclusion.items():
            setup = figures["setup_s"]
            rss = figures["rss_kib"]
            lines.append(f"| {label} | {'n/a' if setup is None else f'{setup * 1000:.0f}'} | "
                         f"{'n/a' if rss is None else f'{rss / 1024:.1f}'} |")
    return lines


def main(argv):
    parser = argparse.ArgumentParser(prog="harness.file_level", description=__doc__)
    parser.add_argument("bin_dir")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", nargs="*", choices=["latency", "burst", "overflow", "exclusion"])
    parser.add_argument("--trials", type=int, default=60)
    args = parser.parse_args(argv)
    say = lambda text: print(f"bench: {text}", file=sys.stderr, flush=True)  # noqa: E731
    tools = scenarios.Tools(os.path.abspath(args.bin_dir))
    work = tempfile.mkdtemp(prefix="dirsentry-bench-files-")
    log_dir = os.path.join(work, "logs")
    os.makedirs(log_dir)
    try:
        results = measure(tools, os.path.abspath(args.bin_dir), log_dir, work, args.quick, say,
                          args.only, args.trials)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(results))
    print("\n".join(rows(results)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
