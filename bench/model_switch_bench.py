#!/usr/bin/env python3
"""POST /model on a real daemon: the wall time of one model switch, and its fsyncs.

Usage: bench/model_switch_bench.py OSTRAWIND [RUNS]

One daemon (`ostrawind new --no-attach` with the scripted provider and two models, `tiny` and
`tiny2`); RUNS (300) switches that alternate between them, each timed from sending the request
to its 200 on a kept-alive connection. Each switch dry-runs the next request for the target,
appends one durable `model_switch_v2` entry (fsynced), swaps the live model and publishes its
event and sync records. Prints p50 and p99 in milliseconds, checks the log holds one entry per
switch, then counts the fsync family of system calls of 50 more switches with strace (when it
is installed) and prints them per switch.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, pct, scripted_config, sync_calls_per_run  # noqa: E402



def switch(daemon, i):
    body = json.dumps({"model": "tiny2" if i % 2 == 0 else "tiny"})
    status, answer = daemon.request("POST", "/model", body)
    if status != 200:
        raise SystemExit("POST /model answered %d: %r" % (status, answer))


def fsyncs_per_switch(daemon, runs):
    return sync_calls_per_run(daemon, lambda i: switch(daemon, i), runs, "switch")


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    config = (scripted_config() + "  tiny2: {provider: scripted, provider_name: tiny-2, class: full, context_window: 100000}\n"
              "modelgroups:\n  \"ostrawind:default_model_full\": tiny\n")
    daemon = Daemon(binary, config, prefix="ow-switch-bench-")
    try:
        times = []
        for i in range(runs):
            start = time.perf_counter()
            switch(daemon, i)
            times.append((time.perf_counter() - start) * 1000.0)
        logged = 0
        for dirpath, _, names in os.walk(daemon.root):
            if "log.jsonl" in names:
                with open(os.path.join(dirpath, "log.jsonl")) as f:
                    logged += sum('"model_switch_v2"' in line for line in f)
        if logged != runs:
            raise SystemExit("log.jsonl holds %d switch entries, expected %d" % (logged, runs))
        print("POST /model: %d switches, p50 %.2f ms, p99 %.2f ms" % (runs, pct(times, 0.5), pct(times, 0.99)))
        per = fsyncs_per_switch(daemon, 50)
        if per is not None:
            print("POST /model: %.2f fsync-family calls per switch" % per)
    finally:
        daemon.stop()


if __name__ == "__main__":
    main()
