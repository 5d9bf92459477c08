#!/usr/bin/env python3
"""GET /vfs/content of the largest built-in file on a real daemon, beside GET /health.

Usage: bench/vfs_route_bench.py OSTRAWIND [REQUESTS]

One daemon (`ostrawind new --no-attach`, the scripted provider, a private HOME and XDG tree).
The largest file is found through the routes themselves (GET /vfs down the whole tree, then
GET /vfs/content of each file). Both rows then ask REQUESTS times in a row on one keep-alive
connection, interleaved, so both see the same machine. The daemon is stopped at the end.
"""
import json
import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, pct, scripted_config  # noqa: E402


def get(daemon, path):
    status, body = daemon.request("GET", path)
    if status != 200:
        raise SystemExit("GET %s answered %d: %r" % (path, status, body))
    return body


def files_of(daemon, directory=""):
    listing = json.loads(get(daemon, "/vfs?path=" + urllib.parse.quote(directory)))
    for entry in listing["entries"]:
        path = directory + "/" + entry["name"] if directory else entry["name"]
        if entry["is_dir"]:
            yield from files_of(daemon, path)
        else:
            yield path


def timed(daemon, path):
    t = time.perf_counter()
    get(daemon, path)
    return (time.perf_counter() - t) * 1e3


def main():
    binary = os.path.abspath(sys.argv[1])
    requests = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    daemon = Daemon(binary, scripted_config(), prefix="ow-vfs-bench-")
    try:
        daemon.wait_idle()
        sizes = {}
        for path in files_of(daemon):
            sizes[path] = len(json.loads(get(daemon, "/vfs/content?path=" + urllib.parse.quote(path)))["content"])
        largest = max(sizes, key=sizes.get)
        content = "/vfs/content?path=" + urllib.parse.quote(largest)
        body_bytes = len(get(daemon, content))
        for _ in range(50):   # warm both paths
            timed(daemon, content)
            timed(daemon, "/health")
        vfs, health = [], []
        for _ in range(requests):
            vfs.append(timed(daemon, content))
            health.append(timed(daemon, "/health"))
    finally:
        daemon.stop()
    print("files: %d; largest %s, %d characters, %d bytes of JSON" % (len(sizes), largest, sizes[largest], body_bytes))
    print("requests: %d each, one connection, interleaved" % requests)
    for label, v in (("GET /vfs/content (largest)", vfs), ("GET /health", health)):
        print("%-30s p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms" % (label, pct(v, 0.5), pct(v, 0.99), max(v)))


if __name__ == "__main__":
    main()
