#!/usr/bin/env python3
"""GET /state on a real daemon, idle and while a turn runs: time from the request to its 200.

Usage: bench/state_route_bench.py OSTRAWIND [REQUESTS]

One daemon (`ostrawind new --no-attach`, the scripted provider, a private HOME and XDG tree).
The idle row asks GET /state REQUESTS times in a row. The busy row sends prompts whose scripted
answer runs `sleep 3` in the session shell and asks GET /state as fast as it can while the turn
runs (turn_in_flight true), until REQUESTS answers were timed. The daemon is stopped at the end.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, pct, scripted_config  # noqa: E402
from prompt_route_bench import post  # noqa: E402

RULES = """        - {matcher: {substring: run-sleep},
           response: {tool_use: {calls: [{id: c1, name: shell_exec, input: {command: 'sleep 3'}}]}}}
"""
# The shell tool is asked about unless allowed.
PERMISSIONS = "version: 2\nallow: [{tool: shell_exec}]\n"


def timed_state(daemon):
    t = time.perf_counter()
    status, body = daemon.request("GET", "/state")
    took = (time.perf_counter() - t) * 1e3
    if status != 200:
        raise SystemExit("GET /state answered %d: %r" % (status, body))
    return took, json.loads(body)


def main():
    binary = os.path.abspath(sys.argv[1])
    requests = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    daemon = Daemon(binary, scripted_config(RULES), {".ostrawind/permissions.yaml": PERMISSIONS}, "ow-state-bench-")
    idle, busy = [], []
    try:
        daemon.wait_idle()
        for _ in range(requests):
            idle.append(timed_state(daemon)[0])
        while len(busy) < requests:
            post(daemon, json.dumps({"content": "run-sleep"}))
            while len(busy) < requests:
                took, state = timed_state(daemon)
                if not state.get("turn_in_flight"):
                    if busy:
                        break
                    continue
                busy.append(took)
            daemon.wait_idle()
    finally:
        daemon.stop()
    print("requests: %d each, one connection" % requests)
    for label, v in (("GET /state, idle", idle), ("GET /state, a turn running", busy)):
        print("%-30s p50 %7.2f ms  p99 %7.2f ms" % (label, pct(v, 0.5), pct(v, 0.99)))


if __name__ == "__main__":
    main()
