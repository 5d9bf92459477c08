#!/usr/bin/env python3
"""The `tool_flow` tool's costs on a real daemon, as a client sees them on GET /events: a flow
that makes no call (the fixed cost: the worker's spawn, setup and teardown, and the tool's own
preparation and documents), a flow of 100 `file_read` calls of a small file (the added cost per
nested call), and, for scale, a direct `file_read` call of the same file (a model answer holds
at most a few calls, so the direct figure is one call's, times 100).

Usage: bench/tool_flow_bench.py OSTRAWIND [RUNS]

One daemon (`ostrawind new --no-attach`, the scripted provider, a private HOME and XDG tree, a
rule allowing tool_flow and file_read, the debug log on). Two figures per call: the client's,
from its `tool_call` event to its `tool_result` event (the agent loop's own steps included), and
the daemon's, from its log (`tool_flow completed` `elapsed_ms` for a flow, `tool call completed`
`duration_ms` for the direct call; whole milliseconds, so the means over the runs are given).
Each run waits for the session to be idle. The daemon is stopped at the end.
"""
import glob
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, pct, scripted_config  # noqa: E402

HUNDRED = "for i in range(100):\n    file_read(path=\"small.txt\")\n1"


def flow_call(call_id, code):
    return {"id": call_id, "name": "tool_flow", "input": {"name": "bench", "tools": ["file_read"], "code": code}}


# Once: the turn's next request, which carries the result, gets the default text answer.
def rule(word, calls):
    return "        - {matcher: {exact: \"%s\"}, count: 1, response: {tool_use: {calls: %s}}}\n" % (word, json.dumps(calls))


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    direct = [{"id": "d", "name": "file_read", "input": {"path": "small.txt"}}]
    rules = "".join(rule("zero%d" % r, [flow_call("z%d" % r, "1")]) + rule("hundred%d" % r, [flow_call("h%d" % r, HUNDRED)]) +
                    rule("direct%d" % r, [dict(direct[0], id="d%d" % r)]) for r in range(runs))
    files = {"small.txt": "a small file\n" * 4,
             ".ostrawind/permissions.local.yaml": "version: 2\nallow: [{tool: tool_flow}, {tool: file_read}]\n"}
    config = scripted_config(rules) + "daemon:\n  log_level: debug\n"
    daemon = Daemon(binary, config, files=files, prefix="ow-tool-flow-bench-")
    timings = {"zero": [], "hundred": [], "direct": []}
    try:
        daemon.follow_events()
        for r in range(runs):
            for word in timings:
                daemon.prompt("%s%d" % (word, r))
                start, _ = daemon.next_event(lambda e: e.get("type") == "tool_call")
                end, event = daemon.next_event(lambda e: e.get("type") == "tool_result")
                if event.get("is_error"):
                    raise SystemExit("%s failed: %r" % (word, event))
                timings[word].append((end - start) * 1000)
                daemon.wait_idle()
    finally:
        daemon.stop()
    logged = {"zero": [], "hundred": [], "direct": []}
    flows = []
    for path in sorted(glob.glob(os.path.join(daemon.root, "xdg/data/ostrawind/logs/*.log"))):
        with open(path) as f:
            for line in f:
                try:
                    fields = json.loads(line).get("fields", {})
                except ValueError:
                    continue
                if fields.get("message") == "tool_flow completed":
                    flows.append(fields["elapsed_ms"])
                elif fields.get("message", "").startswith("tool call completed") and fields.get("tool_name") == "file_read":
                    logged["direct"].append(fields["duration_ms"])
    logged["zero"], logged["hundred"] = flows[0::2], flows[1::2]
    zero, hundred, direct_ms = (sorted(timings[k]) for k in ("zero", "hundred", "direct"))
    mean = {k: sum(v) / len(v) if v else float("nan") for k, v in logged.items()}
    print("client, tool_call to tool_result (p50 / p90):")
    print("  flow with no call: %.2f / %.2f ms" % (pct(zero, 0.5), pct(zero, 0.9)))
    print("  flow of 100 file_read calls: %.2f / %.2f ms" % (pct(hundred, 0.5), pct(hundred, 0.9)))
    print("  one direct file_read call: %.2f / %.2f ms" % (pct(direct_ms, 0.5), pct(direct_ms, 0.9)))
    print("daemon log, mean over %d runs:" % runs)
    print("  flow with no call (fixed cost: spawn, setup, teardown): %.2f ms" % mean["zero"])
    print("  flow of 100 file_read calls: %.2f ms" % mean["hundred"])
    print("  added cost per nested call: %.3f ms" % ((mean["hundred"] - mean["zero"]) / 100))
    print("  one direct file_read call: %.3f ms (x100: %.1f ms)" % (mean["direct"], 100 * mean["direct"]))


if __name__ == "__main__":
    main()
