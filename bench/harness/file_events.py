"""The platform layer's file-level streams (`bench_stream_host --files`)
against `inotifywait -m -r --format` naming each file, in one run: CPU per
event for a burst of new files, and the latency of the first change after a
quiet spell. The folder-level stream is measured beside them, and, with
--baseline, the folder-level stream of another build (the one before a
change), so that a change to the stream shows what it costs folder-level
streams.

    python3 -m harness.file_events BIN_DIR [--baseline BIN_DIR] [--quick]   (from bench/)"""
import argparse
import os
import shutil
import sys
import tempfile

from . import backends, scenarios, watchers

BURST_FILES = backends.BURST_FILES


class InotifywaitFiles(watchers.Inotifywait):
    name = "inotifywait --format"

    def command(self, root):
        return ["inotifywait", "-m", "-r", "-q", "-e",
                "modify,attrib,close_write,move,create,delete", "--format", "%w%f %e", root]

    def folders(self, line, root):
        # "PATH EVENTS": the folder holding the item changed.
        folder = watchers._relative(os.path.dirname(line.rsplit(" ", 1)[0]), root)
        return [] if folder is None else [folder]


class StreamFiles(watchers.StreamHost):
    def __init__(self, log_dir, binary, backend):
        super().__init__(log_dir, binary, backend, backends.VARIABLE)
        self.name = f"stream --files ({backend})"

    def command(self, root):
        return [self.binary, "--latency", "0.3", "--files", root]

    def invocation(self):
        return f"{self.variable}={self.backend} bench_stream_host --latency 0.3 --files ROOT"

    def folders(self, line, root):
        # "SECONDS PATH FLAGS", PATH the item's.
        parts = line.split(" ")
        if len(parts) < 3 or parts[0] == "ready":
            return []
        folder = watchers._relative(os.path.dirname(" ".join(parts[1:-1])), root)
        return [] if folder is None else [folder]


def _contenders(bin_dir, baseline, log_dir):
    host = os.path.join(bin_dir, "bench_stream_host")
    out = [InotifywaitFiles(log_dir),
           StreamFiles(log_dir, host, backends.INOTIFY),
           StreamFiles(log_dir, host, backends.WHOLE_FS),
           watchers.StreamHost(log_dir, host, backends.INOTIFY, backends.VARIABLE)]
    if baseline:
        before = watchers.StreamHost(log_dir, os.path.join(baseline, "bench_stream_host"),
                                     backends.INOTIFY, backends.VARIABLE)
        before.name = "stream (inotify), baseline build"
        out.append(before)
    return [w for w in out if w.available()]


def measure(tools, bin_dir, baseline, log_dir, work, quick, trials, say):
    repeats = 2 if quick else 3
    result = {}
    with backends.private_file_system(work) as fs:
        latency_root = os.path.join(fs, "latency")
        scenarios.make_tree(tools, latency_root, 1000)
        for w in _contenders(bin_dir, baseline, log_dir):
            runs = [scenarios.measure_burst(tools, w, os.path.join(fs, f"burst-{r}"), BURST_FILES)
                    for r in range(repeats)]
            runs = [r for r in runs if r]
            values = [v for v in scenarios.measure_latency(tools, w, latency_root, "d4/d2", trials,
                                                           500) or [] if v is not None]
            result[w.name] = {
                "cpu_s": scenarios.median([r["cpu_s"] for r in runs]),
                "events": runs[0]["touched"] * BURST_FILES if runs else None,
                "complete": bool(runs) and all(r["reported"] == r["touched"] for r in runs),
                "p50": scenarios.percentile(values, 0.5) if values else None,
                "p99": scenarios.percentile(values, 0.99) if values else None,
            }
            say(f"file events: {w.name}: {result[w.name]}")
    return result


def rows(result):
    """Markdown lines: each contender's figures and their ratio to inotifywait's."""
    base = result.get(InotifywaitFiles.name, {})

    def us(r):
        return r["cpu_s"] / r["events"] * 1e6 if r.get("cpu_s") is not None and r.get("events") \
            else None

    def ratio(a, b):
        return f"{a / b:.2f}x" if a is not None and b else "n/a"

    def cell(v, scale=1.0):
        return "n/a" if v is None else f"{v * scale:.3g}"

    lines = ["| watcher | CPU per new file (us) | ratio | latency p50 (ms) | ratio | "
             "p99 (ms) | ratio | complete |", "|---|---|---|---|---|---|---|---|"]
    for name, r in result.items():
        lines.append(f"| {name} | {cell(us(r))} | {ratio(us(r), us(base))} | "
                     f"{cell(r['p50'], 1e3)} | {ratio(r['p50'], base.get('p50'))} | "
                     f"{cell(r['p99'], 1e3)} | {ratio(r['p99'], base.get('p99'))} | "
                     f"{'yes' if r['complete'] else 'no'} |")
    return lines


def main(argv):
    parser = argparse.ArgumentParser(prog="harness.file_events")
    parser.add_argument("bin_dir")
    parser.add_argument("--baseline", help="BIN_DIR of another build's bench_stream_host")
    parser.add_argument("--quick", action="store_true", help="two runs of each burst, not three")
    parser.add_argument("--trials", type=int, default=60, help="latency trials (default 60)")
    args = parser.parse_args(argv)
    work = tempfile.mkdtemp(prefix="dirsentry-files-")
    log_dir = os.path.join(work, "logs")
    os.makedirs(log_dir)
    try:
        result = measure(scenarios.Tools(args.bin_dir), args.bin_dir, args.baseline, log_dir, work,
                         args.quick, args.trials,
                         lambda text: print(text, file=sys.stderr, flush=True))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\n".join(rows(result)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
