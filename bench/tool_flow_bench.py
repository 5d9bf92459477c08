#!/usr/bin/env python3
"""The `tool_flow` tool's costs on a real daemon, as a client sees them on GET /events: a flow
that makes no call (the fixed cost: the worker's spawn, setup and teardown, and the tool's own
preparation and documents), a flow of 100 `file_read` calls of a small file (the added cost per
nested call), and, for scale, a direct `file_read` call of the same file (a model answer holds
at most a few calls, so the direct figure is one call's, times 100).

Usage: bench/tool_flow_bench.py OSTRAWIND [RUNS]

One daemon (`ostrawind new --no-attach`, the scripted provider, a private HOME and XDG tree, a
rule allowing tool_flow and file_read). A flow is timed from its `tool_call` event to its
`tool_result` event, and so is the direct call. Each run waits for the session to be idle. The daemon is stopped at the end.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, pct, scripted_config  # noqa: E402

HUNDRED = "for i in range(100):\n    file_read(path=\"small.txt\")\n1"


def flow_call(call_id, code):
    return {"id": call_id, "name": "tool_flow", "input": {"name": "bench", "tools": ["file_read"], "code": code}}


def rule(word, calls):
    return "        - {matcher: {exact: \"%s\"}, response: {tool_use: {calls: %s}}}\n" % (word, json.dumps(calls))


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    direct = [{"id": "d", "name": "file_read", "input": {"path": "small.txt"}}]
    rules = (rule("zero", [flow_call("z", "1")]) + rule("hundred", [flow_call("h", HUNDRED)]) + rule("direct", direct) +
             "        - {matcher: {history_contains: \"done\"}, response: {text: \"ok\"}}\n")
    files = {"small.txt": "a small file\n" * 4,
             ".ostrawind/permissions.local.yaml": "version: 2\nallow: [{tool: tool_flow}, {tool: file_read}]\n"}
    daemon = Daemon(binary, scripted_config(rules), files=files, prefix="ow-tool-flow-bench-")
    timings = {"zero": [], "hundred": [], "direct": []}
    try:
        daemon.follow_events()
        for _ in range(runs):
            for word in timings:
                daemon.prompt(word)
                start, _ = daemon.next_event(lambda e: e.get("type") == "tool_call")
                end, event = daemon.next_event(lambda e: e.get("type") == "tool_result")
                if event.get("is_error"):
                    raise SystemExit("%s failed: %r" % (word, event))
                timings[word].append((end - start) * 1000)
                daemon.wait_idle()
    finally:
        daemon.stop()
    zero, hundred, direct_ms = (sorted(timings[k]) for k in ("zero", "hundred", "direct"))
    print("flow with no call (fixed cost): p50 %.2f ms, p90 %.2f ms" % (pct(zero, 0.5), pct(zero, 0.9)))
    print("flow of 100 file_read calls: p50 %.2f ms, p90 %.2f ms" % (pct(hundred, 0.5), pct(hundred, 0.9)))
    print("added cost per nested call: %.3f ms" % ((pct(hundred, 0.5) - pct(zero, 0.5)) / 100))
    print("one direct file_read call: p50 %.3f ms, p90 %.3f ms (x100: %.1f ms)" %
          (pct(direct_ms, 0.5), pct(direct_ms, 0.9), 100 * pct(direct_ms, 0.5)))


if __name__ == "__main__":
    main()
