#!/usr/bin/env python3
"""POST /local-shell on a real daemon: the round trip of `!true` (and of `!!true`, which also
commits two history entries), against bash's own start on the same machine.

Usage: bench/local_shell_route_bench.py OSTRAWIND [RUNS]

One daemon (`ostrawind new --no-attach`, the scripted provider, a private HOME and XDG tree),
one keep-alive connection. Bash's start is `bash -c true` spawned from here (posix_spawn, the
daemon's environment), alternated with the route's runs so that both see the same load. The
daemon is stopped at the end.
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, pct, scripted_config  # noqa: E402


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    daemon = Daemon(binary, scripted_config(), prefix="ow-local-shell-bench-")
    timings = {"bash -c true": [], "POST /local-shell !true": [], "POST /local-shell !!true": []}
    try:
        for shared in (False, True):   # one warm-up of each
            daemon.request("POST", "/local-shell", json.dumps({"command": "true", "shared_with_agent": shared}))
        for _ in range(runs):
            t = time.perf_counter()
            subprocess.run(["bash", "-c", "true"], check=True, close_fds=False)
            timings["bash -c true"].append((time.perf_counter() - t) * 1e3)
            for shared, label in ((False, "POST /local-shell !true"), (True, "POST /local-shell !!true")):
                body = json.dumps({"command": "true", "shared_with_agent": shared})
                t = time.perf_counter()
                status, answer = daemon.request("POST", "/local-shell", body)
                timings[label].append((time.perf_counter() - t) * 1e3)
                if status != 200:
                    raise SystemExit("POST /local-shell answered %d: %r" % (status, answer))
    finally:
        daemon.stop()
    print("runs: %d, one connection" % runs)
    for label, values in timings.items():
        print("%-26s p50 %7.2f ms  p99 %7.2f ms" % (label, pct(values, 0.5), pct(values, 0.99)))
    base = timings["bash -c true"]
    for label in ("POST /local-shell !true", "POST /local-shell !!true"):
        values = timings[label]
        print("%-26s beyond bash: p50 %+7.2f ms  p99 %+7.2f ms" %
              (label, pct(values, 0.5) - pct(base, 0.5), pct(values, 0.99) - pct(base, 0.99)))


if __name__ == "__main__":
    main()
