"""What a run needs before measuring: the Release build, the peers, and
inotify limits that fit the largest tree."""
import os
import subprocess
import sys

WATCH_LIMIT = 1 << 20


def say(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


def install_peers(source):
    """Installs missing Debian packages through the project's own script."""
    done = subprocess.run(["bash", os.path.join(source, "scripts", "deps"), "bench"])
    if done.returncode != 0:
        say("could not install every peer; the missing ones are marked n/a")


def release_build(source, log_path):
    """Builds the Release preset. When the whole build fails, builds each
    target the benchmark needs on its own, so that the peers and whatever of
    ours does build are still measured."""
    with open(log_path, "ab") as log:
        def run(*args):
            return subprocess.run(args, cwd=source, stdout=log, stderr=log).returncode == 0

        if not run("cmake", "--preset", "release"):
            say(f"configuring the Release build failed (see {log_path})")
            return False
        jobs = str(os.cpu_count() or 2)
        if run("cmake", "--build", "--preset", "release", "-j", jobs):
            return True
        say(f"the full Release build failed (see {log_path}); building the benchmark's targets alone")
        for target in ("bench_make_tree", "bench_race_driver", "bench_burst", "bench_latency_probe",
                       "bench_stream_host", "dirsentry_module", "dirsentry_cli"):
            run("cmake", "--build", "--preset", "release", "-j", jobs, "--target", target)
        return True


def raise_watch_limit():
    """Every watcher here holds one inotify watch per folder; the default
    per-user limit is close to the largest tree."""
    path = "/proc/sys/fs/inotify/max_user_watches"
    with open(path) as limit:
        current = int(limit.read())
    if current >= WATCH_LIMIT:
        return current
    if os.geteuid() != 0:
        say(f"fs.inotify.max_user_watches is {current}; as root the run raises it to {WATCH_LIMIT}")
        return current
    with open(path, "w") as limit:
        limit.write(str(WATCH_LIMIT))
    return WATCH_LIMIT
