"""Collects a watcher's output lines in the background, so that its pipe
never fills and the harness can ask what has been reported so far."""
import os
import threading
import time


class OutputReader:
    def __init__(self, fd):
        self._fd = fd
        self._lock = threading.Lock()
        self._lines = []
        self._last_ns = time.monotonic_ns()
        self._partial = b""
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            try:
                chunk = os.read(self._fd, 1 << 16)
            except OSError:
                return
            if not chunk:
                return
            *complete, self._partial = (self._partial + chunk).split(b"\n")
            with self._lock:
                self._lines.extend(line.decode("utf-8", "replace") for line in complete)
                self._last_ns = time.monotonic_ns()

    def take(self):
        """The lines read since the last call."""
        with self._lock:
            lines, self._lines = self._lines, []
        return lines

    def quiet_for(self):
        """Seconds since the watcher last wrote anything."""
        with self._lock:
            return (time.monotonic_ns() - self._last_ns) / 1e9
