"""Watches a folder and prints its file events, one a line: id, flags, inode
and path. Ends once a file named "stop" is made in it.
    python3 watch.py FOLDER"""
import os
import sys
import threading

import dsevents

folder = os.path.abspath(sys.argv[1])
stop_marker = os.path.join(folder, "stop")
done = threading.Event()


def on_events(events):
    for event_id, flags, inode, path in events:
        print(f"{event_id} {flags:#x} {inode} {path}", flush=True)
        if path == stop_marker:
            done.set()


stream = dsevents.watch(folder, on_events, 0.1)
print("watching", folder, flush=True)
done.wait()
dsevents.stop(stream)
