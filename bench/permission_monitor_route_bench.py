#!/usr/bin/env python3
"""POST /permission-monitor on a real daemon, request to answer, as a client sees it: a switch
that changes the monitor (its history record appended and fsynced, the event, the sync record and
the session.json mirror written) and one that asks for the mode already in force (nothing
written).

Usage: bench/permission_monitor_route_bench.py OSTRAWIND [RUNS]

One daemon (`ostrawind new --no-attach`, the scripted provider, a private HOME and XDG tree), one
keep-alive connection. The changing runs alternate bypass and standard; the unchanged runs post
the mode in force. The daemon is stopped at the end.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, pct, scripted_config  # noqa: E402


def timed_switch(daemon, mode, changed):
    t = time.perf_counter()
    status, body = daemon.request("POST", "/permission-monitor", json.dumps({"mode": mode}))
    elapsed = (time.perf_counter() - t) * 1e3
    if status != 200:
        raise SystemExit("POST /permission-monitor answered %d: %r" % (status, body))
    if ("resulting_cursor" in json.loads(body)) != changed:
        raise SystemExit("unexpected answer for %s: %r" % (mode, body))
    return elapsed


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    daemon = Daemon(binary, scripted_config(), prefix="ow-monitor-bench-")
    changing, unchanged = [], []
    try:
        for i in range(runs):
            changing.append(timed_switch(daemon, "bypass" if i % 2 == 0 else "standard", True))
        mode = "standard" if runs % 2 == 0 else "bypass"
        for _ in range(runs):
            unchanged.append(timed_switch(daemon, mode, False))
    finally:
        daemon.stop()
    print("runs: %d of each, one keep-alive connection" % runs)
    for label, v in (("switch that changes the monitor (fsync)", changing), ("the mode already in force", unchanged)):
        print("%-42s p50 %7.2f ms  p99 %7.2f ms" % (label, pct(v, 0.5), pct(v, 0.99)))


if __name__ == "__main__":
    main()
