"""The watchers compared: how each is started on a tree, which processes
hold its work, and how its output names the folders that changed.

Each `folders(line, root)` gives the folders, relative to the watched root
("" for the root itself), whose contents the line reports as changed."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time


class Running:
    """One started watcher: its output pipe, the processes whose CPU and
    memory count, and the moment the watching began."""

    def __init__(self, proc, t0_ns, probe_interval_us, extra_pids=(), cleanup=None):
        self.proc = proc
        self.probe_interval_us = probe_interval_us
        self.t0_ns = t0_ns
        self.fd = proc.stdout.fileno()
        self.pids = [proc.pid, *extra_pids]
        self._cleanup = cleanup

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        _terminate(self.proc)
        if self._cleanup:
            self._cleanup()


def _terminate(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    if proc.stdout:
        proc.stdout.close()


def _relative(path, root):
    path = path.rstrip("/")
    root = root.rstrip("/")
    if path == root:
        return ""
    if path.startswith(root + "/"):
        return path[len(root) + 1:]
    return None


class Watcher:
    name = ""
    ours = False
    # How often the setup probe writes into its file until the watcher reports it:
    # finer than the fastest setup measured, so that it does not round it up.
    probe_interval_us = 200

    def __init__(self, log_dir):
        self.log_dir = log_dir

    def command(self, root):
        raise NotImplementedError

    def invocation(self):
        return " ".join(self.command("ROOT"))

    def available(self):
        return shutil.which(self.command("ROOT")[0]) is not None

    def missing_reason(self):
        return f"{self.command('ROOT')[0]} not found"

    def _log(self):
        return open(os.path.join(self.log_dir, f"{self.name}.log"), "ab")

    def setup_markers(self, deepest):
        """What the watcher's output shows once it watches every folder: a
        change in the deepest folder stands for it, as most watchers say
        nothing of the sort (and inotifywait reads no event before its crawl
        is over)."""
        return [deepest + "/"]

    def launch_for_setup(self, root):
        """As launch, with whatever the setup markers need in the output."""
        return self.launch(root)

    def launch(self, root):
        with self._log() as log:
            t0 = time.monotonic_ns()
            proc = subprocess.Popen(self.command(root), stdout=subprocess.PIPE, stderr=log,
                                    stdin=subprocess.DEVNULL)
        return Running(proc, t0, self.probe_interval_us)


class Inotifywait(Watcher):
    name = "inotifywait"

    def command(self, root):
        return ["inotifywait", "-m", "-r", "-q", "-e",
                "modify,attrib,close_write,move,create,delete", root]

    def folders(self, line, root):
        # "WATCHED_FOLDER/ EVENTS [NAME]"
        folder = _relative(line.split(" ", 1)[0], root)
        return [] if folder is None else [folder]


class Fswatch(Watcher):
    name = "fswatch"

    def command(self, root):
        # Its inotify monitor also reports the opens and reads of its own
        # crawl; the event filter keeps the changes. It adds the watches of a
        # crawl once per latency period: at its default of 1 s a 1k tree takes
        # some 20 s, so it gets its lowest documented latency. stdbuf: it
        # buffers its output when that is a pipe.
        return ["stdbuf", "-oL", "fswatch", "-r", "-m", "inotify_monitor", "-l", "0.1",
                "--event", "Created", "--event", "Updated", "--event", "Removed",
                "--event", "Renamed", "--event", "AttributeModified",
                "--event", "MovedFrom", "--event", "MovedTo", root]

    def available(self):
        return shutil.which("fswatch") is not None and shutil.which("stdbuf") is not None

    def missing_reason(self):
        return "fswatch not found"

    def folders(self, line, root):
        # The path of the item that changed: its folder is the one changed.
        folder = _relative(os.path.dirname(line.rstrip("/")), root)
        return [] if folder is None else [folder]


class Watchman(Watcher):
    """A private daemon per run (own socket, state, log and pid files), a
    `watch` of the tree and a persistent JSON subscription."""
    name = "watchman"
    # A subscription fires once the tree has been quiet for its settle time
    # (20 ms): rewrites every millisecond held it off for up to a minute.
    probe_interval_us = 40000

    def command(self, root):
        return ["watchman", "--sockname=STATE/sock", "watch", root]

    def invocation(self):
        return ("watchman --foreground --sockname=STATE/sock --statefile=STATE/state "
                "--logfile=STATE/log --pidfile=STATE/pid (daemon); "
                "watchman --sockname=STATE/sock --no-spawn --no-local watch ROOT; "
                "watchman --sockname=STATE/sock --no-spawn --no-local --no-pretty -j -p <<< "
                "'[\"subscribe\", ROOT, \"bench\", {\"expression\": [\"true\"], "
                "\"fields\": [\"name\"], \"empty_on_fresh_instance\": true}]'")

    def launch(self, root):
        state = tempfile.mkdtemp(prefix="watchman-", dir=self.log_dir)
        sock = os.path.join(state, "sock")
        base = ["watchman", f"--sockname={sock}"]
        with self._log() as log:
            daemon = subprocess.Popen(
                base + ["--foreground", f"--statefile={state}/state", f"--logfile={state}/log",
                        f"--pidfile={state}/pid"],
                stdout=log, stderr=log, stdin=subprocess.DEVNULL)
            self._wait_for_daemon(base, daemon)

            def cleanup():
                subprocess.run(base + ["--no-spawn", "--no-local", "shutdown-server"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=30)
                try:
                    daemon.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    daemon.kill()
                    daemon.wait()
                shutil.rmtree(state, ignore_errors=True)

            try:
                t0 = time.monotonic_ns()
                subprocess.run(base + ["--no-spawn", "--no-local", "watch", root], check=True,
                               stdout=subprocess.DEVNULL, stderr=log, timeout=600)
                client = subprocess.Popen(base + ["--no-spawn", "--no-local", "--no-pretty", "-j", "-p"],
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=log)
            except (OSError, subprocess.SubprocessError):
                cleanup()
                raise
        query = {"expression": ["true"], "fields": ["name"], "empty_on_fresh_instance": True}
        client.stdin.write(json.dumps(["subscribe", root, "bench", query]).encode() + b"\n")
        client.stdin.close()
        return Running(client, t0, self.probe_interval_us, [daemon.pid], cleanup)

    @staticmethod
    def _wait_for_daemon(base, daemon):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if daemon.poll() is not None:
                raise RuntimeError("the watchman daemon exited at start")
            done = subprocess.run(base + ["--no-spawn", "--no-local", "version"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
            if done.returncode == 0:
                return
            time.sleep(0.05)
        raise RuntimeError("the watchman daemon did not answer")

    def folders(self, line, root):
        try:
            message = json.loads(line)
        except ValueError:
            return []
        return [os.path.dirname(name) for name in message.get("files") or []
                if isinstance(name, str)]


class OurProgram(Watcher):
    """One of our programs from the build; `backend`, when given, is forced
    through the variable the platform layer reads."""
    ours = True

    def __init__(self, log_dir, binary, backend=None, variable="DIRSENTRY_BACKEND"):
        super().__init__(log_dir)
        self.binary = binary
        self.backend = backend
        self.variable = variable

    def forced(self):
        """The variable's setting as an invocation shows it, or ""."""
        return f"{self.variable}={self.backend} " if self.backend else ""

    def launch(self, root):
        return self._start(root, errors_to_output=False)

    def _start(self, root, errors_to_output):
        env = dict(os.environ)
        if self.backend:
            env[self.variable] = self.backend
        with self._log() as log:
            t0 = time.monotonic_ns()
            proc = subprocess.Popen(self.command(root), stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT if errors_to_output else log,
                                    stdin=subprocess.DEVNULL, env=env)
        return Running(proc, t0, self.probe_interval_us)

    def available(self):
        return os.access(self.binary, os.X_OK)

    def missing_reason(self):
        return f"{self.binary} not built"


class DirsentryCli(OurProgram):
    """The command line with -r."""

    def __init__(self, log_dir, binary, backend=None, variable="DIRSENTRY_BACKEND"):
        super().__init__(log_dir, binary, backend, variable)
        self.name = f"dirsentry -r ({backend})" if backend else "dirsentry -r"

    def command(self, root):
        return [self.binary, "-r", root]

    def invocation(self):
        return f"{self.forced()}build/release/bin/dirsentry -r ROOT"

    def setup_markers(self, deepest):
        # Its start-up line too, which comes once every folder is watched: on
        # inotify a crawl may reach the deepest folder, and report its
        # changes, before the rest.
        return [deepest + "/", "watching "]

    def launch_for_setup(self, root):
        # The start-up line is on standard error.
        return self._start(root, errors_to_output=True)

    def folders(self, line, root):
        folder = _relative(line, root)
        return [] if folder is None else [folder]


class StreamHost(OurProgram):
    """The platform layer's stream alone."""

    def __init__(self, log_dir, binary, backend=None, variable="DIRSENTRY_BACKEND"):
        super().__init__(log_dir, binary, backend, variable)
        self.name = f"stream ({backend})" if backend else "stream"

    def command(self, root):
        return [self.binary, "--latency", "0.3", root]

    def invocation(self):
        return f"{self.forced()}build/release/bin/bench_stream_host --latency 0.3 ROOT"

    def setup_markers(self, deepest):
        # Printed once every folder is watched; a crawl may reach the deepest
        # folder, and report its changes, long before the rest.
        return ["ready "]

    def folders(self, line, root):
        # "SECONDS PATH FLAGS", or "ready BACKEND FOLDERS SECONDS"
        parts = line.split(" ")
        if len(parts) < 3 or parts[0] == "ready":
            return []
        folder = _relative(" ".join(parts[1:-1]), root)
        return [] if folder is None else [folder]
