#!/usr/bin/env python3
"""POST /prompt on a real daemon: time from the request to its 202, as a client sees it.

Usage: bench/prompt_route_bench.py OSTRAWIND [RUNS]

One daemon (`ostrawind new --no-attach`, the scripted provider answering at once, a private HOME
and XDG tree). Each prompt waits for the session to be idle again (GET /sync/summary) before the
next one, so every POST finds the turn slot free. Rows: a plain prompt; a prompt with a file
reference; the replay of a correlated prompt (the same body and operation context again, answered
from the stored result). The daemon is stopped at the end.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, pct, scripted_config  # noqa: E402


def post(daemon, body):
    t = time.perf_counter()
    status, answer = daemon.request("POST", "/prompt", body)
    took = (time.perf_counter() - t) * 1e3
    if status != 202:
        raise SystemExit("POST /prompt answered %d: %r" % (status, answer))
    return took


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    daemon = Daemon(binary, scripted_config(), {"notes.txt": "a line of notes\n" * 200}, "ow-prompt-bench-")
    rows = {"plain": [], "reference": [], "replay": []}
    try:
        daemon.wait_idle()
        for i in range(runs):
            rows["plain"].append(post(daemon, json.dumps({"content": "hello %d" % i})))
            daemon.wait_idle()
            rows["reference"].append(post(daemon, json.dumps({"content": "read @notes.txt please %d" % i})))
            daemon.wait_idle()
        status, snapshot = daemon.request("GET", "/sync")
        snapshot = json.loads(snapshot)
        for i in range(runs):
            context = {"daemon_epoch": snapshot["daemon_epoch"], "window": snapshot["operation_window"]["token"],
                       "operation": "0190a1b2-0000-7000-8000-%012d" % i}
            body = json.dumps({"content": "correlated %d" % i, "operation_context": context})
            post(daemon, body)
            daemon.wait_idle()
            rows["replay"].append(post(daemon, body))
    finally:
        daemon.stop()
    print("runs: %d each, one connection" % runs)
    for name, label in (("plain", "POST to 202, plain prompt"), ("reference", "POST to 202, with a file reference"),
                        ("replay", "correlated replay (the same body again)")):
        v = rows[name]
        print("%-40s p50 %7.2f ms  p99 %7.2f ms" % (label, pct(v, 0.5), pct(v, 0.99)))


if __name__ == "__main__":
    main()
