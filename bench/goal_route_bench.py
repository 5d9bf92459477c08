#!/usr/bin/env python3
"""POST /goal round trips on a resumed 100,000-record session.

Usage: bench/goal_route_bench.py OSTRAWIND SEED [REQUESTS] [RECORDS]

SEED is the ow_generated_session_seed driver (bench/generated_session_seed.cpp), which writes the
generated history of the history benchmarks (about 2 KB a record) and its metadata into a private
sessions folder. One fresh tree, RECORDS (100000) seeded records, `ostrawind continue --no-attach`
on them and an idle session; then REQUESTS (200) POST /goal on one kept-alive connection, each
timed from sending it to its 200 (the first creates the goal, every later one replaces it: the
directory scan, the goal file's atomic write, the durable batch and the publication). Every new
goal file is checked on disk and the last goal record at the end of log.jsonl. Prints p50 and p99.
"""
import json
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import pct  # noqa: E402
from clear_route_bench import ResumedDaemon  # noqa: E402


def main():
    binary = os.path.abspath(sys.argv[1])
    seed = os.path.abspath(sys.argv[2])
    requests = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    records = int(sys.argv[4]) if len(sys.argv) > 4 else 100000
    daemon = ResumedDaemon(binary, seed, records)
    try:
        daemon.wait_idle()
        walls = []
        for n in range(1, requests + 1):
            body = json.dumps({"summary": "Ship release %d" % n})
            start = time.perf_counter()
            status, answer = daemon.request("POST", "/goal", body)
            walls.append((time.perf_counter() - start) * 1e3)
            if status != 200:
                raise SystemExit("POST /goal answered %d: %r" % (status, answer))
            path = json.loads(answer)["goal"]["file"]["path"]
            with open(os.path.join(daemon.session_dir, path)) as f:
                if f.read() != "Ship release %d" % n:
                    raise SystemExit("goal file %s holds the wrong text" % path)
        tail = [r.get("message", r) for r in daemon.last_log_record()]
        goals = [m["delta"] for m in tail if m.get("type") == "state_update"
                 and m["delta"].get("type") == "goal_metadata_changed"]
        if not goals or goals[-1]["goal"]["summary"] != "Ship release %d" % requests:
            raise SystemExit("the last goal record is not the last goal set")
        print("POST /goal (%d records, log %d bytes): p50 %.2f ms, p99 %.2f ms, max %.2f ms over %d requests"
              % (records, daemon.log_bytes, pct(walls, 0.50), pct(walls, 0.99), max(walls), len(walls)))
    finally:
        daemon.stop()
        time.sleep(0.5)
        shutil.rmtree(daemon.root, ignore_errors=True)


if __name__ == "__main__":
    main()
