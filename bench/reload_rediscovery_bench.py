#!/usr/bin/env python3
"""POST /reload of an unchanged configuration on a real daemon whose project holds 50 skills,
20 facets and 10 sub-agents, request to answer, and the share of each reload spent in each of
the three discoveries (from the daemon's debug lines "reload discovery finished").

Usage: bench/reload_rediscovery_bench.py OSTRAWIND [RUNS]

One daemon (`ostrawind new --no-attach` in a private HOME and XDG tree, the scripted provider in
the project layer, log level debug), one keep-alive connection, 10 warm-up reloads; the daemon
is stopped at the end.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, pct, scripted_config  # noqa: E402


def definitions():
    files = {}
    for n in range(50):
        files[".ostrawind/skills/skill-%02d/SKILL.md" % n] = (
            "---\ndescription: benchmark skill %d\n---\nDo step %d of the benchmark.\n" % (n, n))
    for n in range(20):
        files[".ostrawind/facets/facet-%02d.md" % n] = (
            "---\nname: facet-%02d\nostrawind:\n  tools: [file_read, grep]\n---\nYou are facet %d.\n" % (n, n))
    for n in range(10):
        files[".ostrawind/subagents/agent-%02d.md" % n] = (
            "---\nname: agent-%02d\nostrawind: {inherit_tools: true}\n---\nHelp with part %d.\n" % (n, n))
    return files


def timed_reload(daemon):
    t = time.perf_counter()
    status, body = daemon.request("POST", "/reload")
    elapsed = (time.perf_counter() - t) * 1e3
    answer = json.loads(body) if status == 200 else None
    if answer is None or answer["queued"] or answer["failed"]:
        raise SystemExit("POST /reload answered %d: %r" % (status, body))
    changed = [k for k, v in answer.items() if k.endswith("_changed") and v]
    if changed:
        raise SystemExit("an unchanged reload reported %s" % changed)
    return elapsed


def discovery_lines(root):
    """Every "reload discovery finished" line of the daemon logs under root, in order."""
    out = []
    for dirpath, _, names in os.walk(root):
        for name in names:
            if not (name.endswith(".log") or name.endswith(".jsonl")):
                continue
            with open(os.path.join(dirpath, name), errors="replace") as f:
                for line in f:
                    if "reload discovery finished" not in line:
                        continue
                    try:
                        out.append(json.loads(line)["fields"])
                    except (ValueError, KeyError):
                        pass
    return out


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    config = scripted_config() + "daemon:\n  log_level: debug\n"
    daemon = Daemon(binary, config, files=definitions(), prefix="ow-reload-rediscovery-bench-")
    times = []
    try:
        for _ in range(10):
            timed_reload(daemon)   # warm-up
        for _ in range(runs):
            times.append(timed_reload(daemon))
    finally:
        daemon.stop()
    lines = discovery_lines(daemon.root)[-3 * runs:]
    spent = {}
    for fields in lines:
        spent.setdefault(fields["discovery"], []).append(fields["elapsed_us"] / 1e3)
    total = sum(times)
    print("runs: %d, one keep-alive connection; 50 skills, 20 facets, 10 sub-agents" % runs)
    print("%-40s p50 %7.2f ms  p99 %7.2f ms" % ("reload, unchanged", pct(times, 0.5), pct(times, 0.99)))
    for name in ("skills", "facets", "subagents"):
        values = spent.get(name, [])
        if not values:
            print("%-40s no timing lines found" % name)
            continue
        print("%-40s p50 %7.2f ms  share %5.1f %%" % ("  " + name + " discovery", pct(values, 0.5),
                                                     100.0 * sum(values) / total))


if __name__ == "__main__":
    main()
