"""rm -rf storms on each backend of ours: items named as removed divided by
items removed, and the silent losses (items neither named nor under a
printed rescan), per run.

    python3 -m harness.removals BIN_DIR [--runs N]   (from bench/, as root for the fanotify backends)

Each run makes a tree of 20 x 20 folders with 10 files in each (4,421
items), starts `dirsentry -r -f` on the folder holding it with the backend
forced, waits until a marker file's creation is printed, removes the tree at
once and reads until the output has been quiet for 1.5 s."""
import argparse
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

BACKENDS = ["inotify", "fanotify-filesystem", "fanotify-marks"]


def make_tree(top):
    items = [top]
    os.makedirs(top)
    for a in range(20):
        for b in range(20):
            folder = os.path.join(top, f"a{a}", f"b{b}")
            os.makedirs(folder)
            if b == 0:
                items.append(os.path.dirname(folder))
            items.append(folder)
            for c in range(10):
                path = os.path.join(folder, f"f{c}")
                open(path, "w").close()
                items.append(path)
    return items


def read_until_quiet(proc, lines, quiet, bound):
    end = time.monotonic() + bound
    last = time.monotonic()
    buffer = b""
    while time.monotonic() < end and time.monotonic() - last < quiet:
        ready, _, _ = select.select([proc.stdout], [], [], 0.1)
        if not ready:
            continue
        chunk = os.read(proc.stdout.fileno(), 1 << 16)
        if not chunk:
            break
        last = time.monotonic()
        buffer += chunk
        *done, buffer = buffer.split(b"\n")
        lines.extend(line.decode("utf-8", "replace") for line in done)


def one_run(binary, backend, work):
    root = tempfile.mkdtemp(dir=work)
    items = make_tree(os.path.join(root, "t"))
    time.sleep(0.05)  # out of the clock tick the stream starts in: a quiet start
    env = dict(os.environ, DIRSENTRY_BACKEND=backend)
    proc = subprocess.Popen([binary, "-r", "-f", root], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env)
    try:
        lines = []
        marker = os.path.join(root, "marker")
        deadline = time.monotonic() + 30
        while not any(l.endswith(marker) for l in lines) and time.monotonic() < deadline:
            with open(marker, "a") as f:
                f.write("x")
            read_until_quiet(proc, lines, 0.2, 1)
        lines.clear()
        shutil.rmtree(os.path.join(root, "t"))
        read_until_quiet(proc, lines, 1.5, 120)
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(root, ignore_errors=True)
    named = {l.split(" ", 1)[1] for l in lines if l.startswith("removed ")}
    rescans = [l.split(" ", 1)[1] for l in lines if l.startswith("rescan")]
    covered = lambda p: any((p + "/").startswith(r) for r in rescans)
    silent = [p for p in items if p not in named and not covered(p)]
    return len([p for p in items if p in named]), len(items), len(rescans), len(silent)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args(argv)
    binary = os.path.join(args.bin_dir, "dirsentry")
    work = tempfile.mkdtemp(prefix="removals-")
    try:
        print("| backend | runs | items named ÷ removed (lowest, median) | rescans printed (total) | runs with a silent loss |")
        print("|---|---|---|---|---|")
        for backend in BACKENDS:
            if backend == "fanotify-filesystem" and os.geteuid() != 0:
                continue
            runs = [one_run(binary, backend, work) for _ in range(args.runs)]
            ratios = sorted(n / total for n, total, _, _ in runs)
            print(f"| {backend} | {len(runs)} | {ratios[0]:.1%}, {ratios[len(ratios) // 2]:.1%} "
                  f"| {sum(r for _, _, r, _ in runs)} | {sum(1 for *_, s in runs if s)} |")
            sys.stdout.flush()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
