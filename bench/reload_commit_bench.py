#!/usr/bin/env python3
"""POST /reload on a real daemon whose project AGENTS.md links 19 more files (20 in the tree):
request to answer, and the share of each reload spent in its commit (from the daemon's debug
line "reload commit finished"), for an unchanged reload and for one whose configuration
changes the core tools, so that the AGENTS.md context is rendered twice.

Usage: bench/reload_commit_bench.py OSTRAWIND [RUNS]

One daemon (`ostrawind new --no-attach` in a private HOME and XDG tree, the scripted provider in
the project layer, log level debug), one keep-alive connection, 10 warm-up reloads per case;
the daemon is stopped at the end.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, pct, scripted_config  # noqa: E402


def agents_tree():
    files = {"AGENTS.md": "Project rules.\n" + "".join("See @docs/rule-%02d.md\n" % n for n in range(1, 20))}
    for n in range(1, 20):
        files["docs/rule-%02d.md" % n] = "Rule %d: keep the benchmark honest.\n" % n
    return files


def config(disabled):
    text = scripted_config() + "daemon:\n  log_level: debug\n"
    if disabled:
        text += "  disabled_tools: [web_fetch]\n"
    return text


def timed_reload(daemon):
    t = time.perf_counter()
    status, body = daemon.request("POST", "/reload")
    elapsed = (time.perf_counter() - t) * 1e3
    answer = json.loads(body) if status == 200 else None
    if answer is None or answer["queued"] or answer["failed"]:
        raise SystemExit("POST /reload answered %d: %r" % (status, body))
    return elapsed


def commit_lines(root):
    """Every "reload commit finished" line of the daemon logs under root, in order."""
    out = []
    for dirpath, _, names in os.walk(root):
        for name in names:
            if not (name.endswith(".log") or name.endswith(".jsonl")):
                continue
            with open(os.path.join(dirpath, name), errors="replace") as f:
                for line in f:
                    if "reload commit finished" not in line:
                        continue
                    try:
                        out.append(json.loads(line)["fields"])
                    except (ValueError, KeyError):
                        pass
    return out


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 100   # the second case reports half of them
    daemon = Daemon(binary, config(False), files=agents_tree(), prefix="ow-reload-commit-bench-")
    config_path = os.path.join(daemon.root, "project", ".ostrawind", "config.yaml")
    results = []
    try:
        for name, alternate in (("unchanged reload", False), ("reload rendering AGENTS.md twice", True)):
            seen = len(commit_lines(daemon.root))
            times = []
            disabled = False
            for n in range(10 + runs):
                if alternate:
                    disabled = not disabled   # every reload changes the core tools
                    with open(config_path, "w") as f:
                        f.write(config(disabled))
                elapsed = timed_reload(daemon)
                if n >= 10:
                    times.append(elapsed)
            lines = commit_lines(daemon.root)[seen + 10:]
            if alternate:
                # The live configuration's disabled tools stay out of the rebuilt set, so only the
                # reloads that disable a tool render twice: those are the ones reported.
                pairs = [(t, f) for t, f in zip(times, lines) if f["agents_md_loads"] == 2]
                times = [t for t, _ in pairs]
                lines = [f for _, f in pairs]
            results.append((name, times, lines))
    finally:
        daemon.stop()
    print("runs: %d per case, one keep-alive connection; AGENTS.md tree of 20 files" % runs)
    for name, times, lines in results:
        commits = [f["elapsed_us"] / 1e3 for f in lines]
        loads = sorted(set(f["agents_md_loads"] for f in lines))
        if not commits:
            print("%-36s no timing lines found" % name)
            continue
        print("%-36s p50 %7.2f ms  p99 %7.2f ms  commit p50 %7.2f ms  commit share %5.1f %%  loads %s" % (
            name, pct(times, 0.5), pct(times, 0.99), pct(commits, 0.5), 100.0 * sum(commits) / sum(times), loads))


if __name__ == "__main__":
    main()
