"""Start-up with 1000 plain folder operands (no -r): `dirsentry A1 ... A1000`
beside `inotifywait -m A1 ... A1000`, as root and as an unprivileged user,
from the start of the process until it says every folder is watched
("watching 1000 folders", "Watches established."), with the fanotify groups
and inotify instances ours holds then (from /proc/PID/fd). Medians of 5.

    python3 -m harness.operands BIN_DIR   (from bench/, as root)"""
import argparse
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time

COUNT = 1000
REPEATS = 5
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


_libc = ctypes.CDLL(None, use_errno=True)
SYS_KCMP, KCMP_FILE = 312, 0  # x86_64


def kernel_instances(pid):
    """Distinct fanotify groups and inotify instances of `pid`: a duplicated
    descriptor is the same open file (kcmp), not another group."""
    seen = {"anon_inode:[fanotify]": [], "anon_inode:inotify": []}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target not in seen:
            continue
        same = lambda other: _libc.syscall(SYS_KCMP, pid, pid, KCMP_FILE, int(fd), other) == 0
        if not any(same(other) for other in seen[target]):
            seen[target].append(int(fd))
    return len(seen["anon_inode:[fanotify]"]), len(seen["anon_inode:inotify"])


def started(argv, ready_text, cwd):
    """Seconds until `ready_text` is on standard error, and the kernel
    instances held then; (None, None) when it never came."""
    began = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=cwd)
    try:
        text = b""
        while ready_text not in text:
            chunk = os.read(proc.stderr.fileno(), 1 << 16)
            if not chunk:
                return None, None
            text += chunk
        seconds = time.monotonic() - began
        return seconds, kernel_instances(proc.pid)
    finally:
        proc.kill()
        proc.wait()


def median(values):
    values = sorted(v for v in values if v is not None)
    return values[len(values) // 2] if values else None


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    args = parser.parse_args(argv)
    binary = os.path.abspath(os.path.join(args.bin_dir, "dirsentry"))
    work = tempfile.mkdtemp(prefix="operands-")
    os.chmod(work, 0o755)
    names = [f"A{i}" for i in range(1, COUNT + 1)]
    for name in names:
        os.mkdir(os.path.join(work, name))
    try:
        print("| user | dirsentry start (s) | inotifywait start (s) | ratio | fanotify groups | inotify instances |")
        print("|---|---|---|---|---|---|")
        for user, prefix in (("root", []), ("unprivileged", NOBODY)):
            ours, peer, held = [], [], None
            for _ in range(REPEATS):
                seconds, held = started(prefix + [binary] + names, b"watching", work)
                ours.append(seconds)
                seconds, _ = started(prefix + ["inotifywait", "-m"] + names,
                                     b"Watches established.", work)
                peer.append(seconds)
            a, b = median(ours), median(peer)
            ratio = f"{a / b:.2f}" if a and b else "n/a"
            groups, instances = held if held else ("n/a", "n/a")
            print(f"| {user} | {a:.3f} | {b:.3f} | {ratio} | {groups} | {instances} |")
            sys.stdout.flush()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
