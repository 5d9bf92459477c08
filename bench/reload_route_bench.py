#!/usr/bin/env python3
"""POST /reload on a real daemon, request to answer, as a client sees it: a reload of an
unchanged configuration of three Chat Completions providers (the files read and validated, three
providers built, the routing catalog and the route reconciled, the state swapped in, the cursor
asked of the sync authority).

Usage: bench/reload_route_bench.py OSTRAWIND [RUNS]

One daemon (`ostrawind new --no-attach` in a private HOME and XDG tree, the configuration in the
project layer), one keep-alive connection, no turn running; the daemon is stopped at the end.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, pct  # noqa: E402


def three_provider_config():
    text = "providers:\n"
    for n in (1, 2, 3):
        text += ("  p%d:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
                 "    url: \"http://127.0.0.1:9/p%d/v1\"\n    auth: {type: static_key, key: \"sk-bench\"}\n" % (n, n))
    text += "models:\n"
    for n in (1, 2, 3):
        text += "  m%d: {provider: p%d, provider_name: m%d-1, class: full, context_window: 100000}\n" % (n, n, n)
    text += "modelgroups:\n  trio: [m1, m2, m3]\n  \"ostrawind:default_model_full\": m1\n"
    return text


def timed_reload(daemon):
    t = time.perf_counter()
    status, body = daemon.request("POST", "/reload")
    elapsed = (time.perf_counter() - t) * 1e3
    answer = json.loads(body) if status == 200 else None
    if answer is None or answer["queued"] or answer["failed"]:
        raise SystemExit("POST /reload answered %d: %r" % (status, body))
    return elapsed


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    daemon = Daemon(binary, three_provider_config(), prefix="ow-reload-bench-")
    times = []
    try:
        for _ in range(10):
            timed_reload(daemon)   # warm-up
        for _ in range(runs):
            times.append(timed_reload(daemon))
    finally:
        daemon.stop()
    print("runs: %d, one keep-alive connection" % runs)
    print("%-42s p50 %7.2f ms  p99 %7.2f ms" % ("reload of an unchanged 3-provider config", pct(times, 0.5),
                                                 pct(times, 0.99)))


if __name__ == "__main__":
    main()
