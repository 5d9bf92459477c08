#!/usr/bin/env python3
"""POST /interrogative/{id}/respond on a real daemon: time from the answer's request to its 200,
as a client sees it.

Usage: bench/interrogative_route_bench.py OSTRAWIND [RUNS]

One daemon (`ostrawind new --no-attach`, the scripted provider, a private HOME and XDG tree).
Each run submits a prompt whose scripted reply runs a shell command the session has not approved
yet, waits on GET /events for the permission question, times the answer, and waits for the
turn's outcome and the session to be idle. Rows: an approval for this call only (nothing written); an approval
kept for the project ("project_local": the rule file read, rewritten with one more rule, synced,
renamed, its directory synced). The daemon is stopped at the end.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, pct, scripted_config  # noqa: E402


def config(runs):
    rules = []
    for row in ("once", "kept"):
        for i in range(runs):
            rules.append('        - {matcher: {exact: "%s %d"}, count: 1, response: {tool_use: {calls: '
                         '[{id: c-%s-%d, name: shell_exec, input: {command: "touch %s-%d"}}]}}}' % (row, i, row, i, row, i))
    return scripted_config("\n".join(rules) + "\n")


def answer_once(daemon, prompt, answer):
    # The turn slot is given back a moment after the session reads as idle.
    deadline = time.time() + 10
    while True:
        status, body = daemon.request("POST", "/prompt", json.dumps({"content": prompt}))
        if status != 409 or time.time() > deadline:
            break
        time.sleep(0.002)
    if status != 202:
        raise SystemExit("POST /prompt answered %d: %r" % (status, body))
    _, question = daemon.next_event(lambda e: e.get("type") == "interrogative")
    t = time.perf_counter()
    status, body = daemon.request("POST", "/interrogative/%s/respond" % question["interrogative_id"], json.dumps(answer))
    took = (time.perf_counter() - t) * 1e3
    if status != 200:
        raise SystemExit("respond answered %d: %r" % (status, body))
    daemon.next_event(lambda e: e.get("type") == "turn_outcome_v1")
    daemon.wait_idle()
    return took


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    daemon = Daemon(binary, config(runs), prefix="ow-interrogative-bench-")
    daemon.follow_events()
    rows = {"once": [], "kept": []}
    try:
        for i in range(runs):
            rows["once"].append(answer_once(daemon, "once %d" % i, {"kind": "permission_answer", "granted": True}))
        for i in range(runs):
            rows["kept"].append(answer_once(daemon, "kept %d" % i, {"kind": "permission_answer", "granted": True,
                                                                   "persistence_target": "project_local"}))
    finally:
        daemon.stop()
    print("runs: %d each, one connection" % runs)
    for name, label in (("once", "POST to 200, approval for this call"),
                        ("kept", "POST to 200, project_local rule written")):
        v = rows[name]
        print("%-42s p50 %7.2f ms  p99 %7.2f ms" % (label, pct(v, 0.5), pct(v, 0.99)))


if __name__ == "__main__":
    main()
