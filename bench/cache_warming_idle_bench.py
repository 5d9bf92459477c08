#!/usr/bin/env python3
"""Idle CPU of a daemon whose cache warming is on but has nothing due, against one with warming
off: two real daemons (`ostrawind new --no-attach`, the scripted provider configured in the user
layer), each served one prompt so that a capture exists, then left alone for the measured window
while their user and system CPU time is read from /proc.

    bench/cache_warming_idle_bench.py build/ostrawind [SECONDS]
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon  # noqa: E402

WARM_SCRIPT = '{"responses":[{"Observation":{"input_tokens":50,"cached_tokens":40,"output_tokens":1}}]}'


def user_config(policy):
    # An interval far beyond the window: the supervisor sleeps until it, nothing is due.
    return ("providers:\n  scripted:\n    kind: {type: custom_open_ai_compatible}\n    protocol: test\n"
            "    url: \"http://127.0.0.1:9\"\n    auth: {type: no_auth}\n    test:\n      rules: []\n"
            "      default: {ignore: {text: done}}\nmodels:\n"
            "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000,"
            " cache_warming_interval_secs: 3600}\n"
            "daemon:\n  cache_warming: %s\n" % policy)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks   # utime, stime


def main():
    binary = sys.argv[1]
    window = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    os.environ["OSTRAWIND_TEST_CACHE_WARM_SCRIPT"] = WARM_SCRIPT
    daemons = {}
    for policy in ("always", "never"):
        # The project layer may not set the policy: the whole configuration is the user's.
        daemons[policy] = Daemon(binary, "{}\n", files={"../xdg/config/ostrawind/config.yaml": user_config(policy)})
    for d in daemons.values():
        d.prompt("hello")
        d.wait_idle()
    time.sleep(2)   # start-up work settles
    before = {p: cpu_seconds(d.pid) for p, d in daemons.items()}
    time.sleep(window)
    after = {p: cpu_seconds(d.pid) for p, d in daemons.items()}
    for policy in ("always", "never"):
        used = after[policy] - before[policy]
        print("cache_warming=%-6s idle CPU over %.0f s: %.3f s (%.3f%% of one core)"
              % (policy, window, used, 100.0 * used / window))
    for d in daemons.values():
        d.stop() if hasattr(d, "stop") else os.kill(d.pid, 15)


if __name__ == "__main__":
    main()
