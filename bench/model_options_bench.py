#!/usr/bin/env python3
"""POST /model/options on a real daemon: the wall time of one request-option change.

Usage: bench/model_options_bench.py OSTRAWIND [RUNS]

One daemon (`ostrawind new --no-attach` with the scripted provider, whose dialect declares the
enum option `test_tier`); RUNS (500) changes that alternate `test_tier` between its two values,
each timed from sending the request to its 200 on a kept-alive connection. Each change validates
the option, appends one durable `model_options_changed_v1` record (fsynced) and sends its event.
Prints p50 and p99 in milliseconds and checks the log holds one record per change.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, pct, scripted_config  # noqa: E402


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    daemon = Daemon(binary, scripted_config(), prefix="ow-options-bench-")
    try:
        times = []
        for i in range(runs):
            body = json.dumps({"type": "set", "key": "test_tier", "value": "priority" if i % 2 == 0 else "standard"})
            start = time.perf_counter()
            status, answer = daemon.request("POST", "/model/options", body)
            times.append((time.perf_counter() - start) * 1000.0)
            if status != 200:
                raise SystemExit("POST /model/options answered %d: %r" % (status, answer))
        logged = 0
        for dirpath, _, names in os.walk(daemon.root):
            if "log.jsonl" in names:
                with open(os.path.join(dirpath, "log.jsonl")) as f:
                    logged += sum('"model_options_changed_v1"' in line for line in f)
        if logged != runs:
            raise SystemExit("log.jsonl holds %d option records, expected %d" % (logged, runs))
        print("POST /model/options: %d changes, p50 %.2f ms, p99 %.2f ms" % (runs, pct(times, 0.5), pct(times, 0.99)))
    finally:
        daemon.stop()


if __name__ == "__main__":
    main()
