#!/usr/bin/env python3
"""POST /facet on a real daemon: the wall time of one facet switch, and its fsyncs.

Usage: bench/facet_switch_bench.py OSTRAWIND [RUNS]

One daemon (`ostrawind new --no-attach` with the scripted provider, two models `tiny` and
`tiny2`, and four project facets). RUNS (300) switches alternate between two facets that keep
the model (`one`, `two`: one durable `facet_switch` entry each), then RUNS more between two
facets that pin the two models (`pin2`, `pin1`: `model_switch_v2` and `facet_switch` in one
transaction). Each is timed from sending the request to its 200 on a kept-alive connection.
Prints p50 and p99 in milliseconds for both, then counts the fsync family of system calls of 50
more switches of each kind with strace (when it is installed) and prints them per switch.

Then the tool path: RUNS turns whose scripted model calls `switch_facet` once, alternating
between `one` and `two`, each timed from the call's `tool_call` event to its `tool_result`
event on GET /events (the switch inside the turn, its commit included), and p50 and p99 printed
beside the route's figures.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, pct, scripted_config, sync_calls_per_run  # noqa: E402



def facet_file(name, settings):
    return "---\nname: %s\nostrawind:\n  tools: [grep, switch_facet]\n%s---\nFacet %s.\n" % (name, settings, name)


def tool_rules(runs):
    """One rule per turn: the prompt "switch N" calls switch_facet once, to two or one by turn."""
    return "".join("        - {matcher: {exact: \"switch %d\"}, count: 1, response: {tool_use: {calls: [{id: f%d, "
                   "name: switch_facet, input: {facet: %s}}]}}}\n" % (i, i, ("two", "one")[i % 2])
                   for i in range(runs))


def tool_path(daemon, runs):
    daemon.follow_events()
    times = []
    for i in range(runs):
        daemon.prompt("switch %d" % i)
        start, _ = daemon.next_event(lambda e: e.get("type") == "tool_call" and e.get("name") == "switch_facet")
        end, event = daemon.next_event(lambda e: e.get("type") == "tool_result" and e.get("call_id") == "f%d" % i)
        if event.get("is_error"):
            raise SystemExit("switch_facet failed: %r" % event)
        times.append((end - start) * 1000.0)
        daemon.wait_idle()
    return times


def switch(daemon, facets, i):
    status, answer = daemon.request("POST", "/facet", json.dumps({"facet": facets[i % 2]}))
    if status != 200:
        raise SystemExit("POST /facet answered %d: %r" % (status, answer))


def timed(daemon, facets, runs):
    times = []
    for i in range(runs):
        start = time.perf_counter()
        switch(daemon, facets, i)
        times.append((time.perf_counter() - start) * 1000.0)
    return times


def fsyncs_per_switch(daemon, facets, runs):
    return sync_calls_per_run(daemon, lambda i: switch(daemon, facets, i), runs, facets[0])


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    config = (scripted_config(tool_rules(runs)) + "  tiny2: {provider: scripted, provider_name: tiny-2, class: full, context_window: 100000}\n"
              "modelgroups:\n  \"ostrawind:default_model_full\": tiny\n")
    files = {".ostrawind/facets/one.md": facet_file("one", ""), ".ostrawind/facets/two.md": facet_file("two", ""),
             ".ostrawind/facets/pin1.md": facet_file("pin1", "  model: tiny\n"),
             ".ostrawind/facets/pin2.md": facet_file("pin2", "  model: tiny2\n")}
    daemon = Daemon(binary, config, files=files, prefix="ow-facet-bench-")
    try:
        kinds = [("without a model change", ["one", "two"]), ("with a model change", ["pin2", "pin1"])]
        for label, facets in kinds:
            times = timed(daemon, facets, runs)
            print("POST /facet %s: %d switches, p50 %.2f ms, p99 %.2f ms" % (label, runs, pct(times, 0.5),
                                                                             pct(times, 0.99)))
        for label, facets in kinds:
            per = fsyncs_per_switch(daemon, facets, 50)
            if per is not None:
                print("POST /facet %s: %.2f fsync-family calls per switch" % (label, per))
        daemon.request("POST", "/facet", json.dumps({"facet": "one"}))
        times = tool_path(daemon, runs)
        print("switch_facet inside a turn (without a model change): %d switches, p50 %.2f ms, p99 %.2f ms"
              % (runs, pct(times, 0.5), pct(times, 0.99)))
    finally:
        daemon.stop()


if __name__ == "__main__":
    main()
