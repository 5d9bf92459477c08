#!/usr/bin/env python3
"""POST /turn/cancel on a real daemon: from the cancel request to the turn's `turn_cancelled` on
GET /events, as a client sees it, and the request to its 202 alone.

Usage: bench/cancel_route_bench.py OSTRAWIND [RUNS]

One daemon (`ostrawind new --no-attach`, the scripted provider, a private HOME and XDG tree).
Each run sends a prompt whose scripted answer holds for 10 s, waits for its first event on the
followed event stream (`message_start`: the model is being asked), times a plain cancel (no body)
until `turn_cancelled` is read, and waits for the session to be idle. The daemon is stopped at
the end.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, pct, scripted_config  # noqa: E402

RULES = """        - {matcher: {substring: "hold"}, response: {flex_queue: {entries: [[10000, {text: "held"}]]}}}
"""


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    daemon = Daemon(binary, scripted_config(RULES), prefix="ow-cancel-bench-")
    to_event, to_answer = [], []
    try:
        daemon.follow_events()
        for i in range(runs):
            daemon.wait_idle()
            daemon.prompt("hold %d" % i)
            daemon.next_event(lambda e: e.get("type") == "message_start")
            t = time.perf_counter()
            status, body = daemon.request("POST", "/turn/cancel")
            answered = time.perf_counter()
            if status != 202:
                raise SystemExit("POST /turn/cancel answered %d: %r" % (status, body))
            at, _ = daemon.next_event(lambda e: e.get("type") == "turn_cancelled")
            to_answer.append((answered - t) * 1e3)
            to_event.append((at - t) * 1e3)
    finally:
        daemon.stop()
    print("runs: %d, one connection plus the event stream" % runs)
    for label, v in (("cancel request to its 202", to_answer), ("cancel request to turn_cancelled on /events", to_event)):
        print("%-46s p50 %7.2f ms  p99 %7.2f ms" % (label, pct(v, 0.5), pct(v, 0.99)))


if __name__ == "__main__":
    main()
