#!/usr/bin/env python3
"""Sub-agents as background jobs on a real daemon: launch latency and memory per sub-agent.

Usage: bench/subagent_jobs_bench.py OSTRAWIND [RUNS]

One daemon per row (`ostrawind new --no-attach`, the scripted provider, a private HOME and XDG
tree, a project definition `reviewer` on its own model). The parent's prompt is answered with one
`subagent` call of count N; every sub-agent's model stream hangs, so the members stay running
(or queued) until the daemon is stopped.

- Launch latency: from the parent's `tool_call` event of the `subagent` call to the first
  `subagent_started` (ms), and from the call to the last one divided by N (per member), for
  batches of 1 and 64. Each of RUNS runs is a fresh daemon.
- Memory: the daemon's VmRSS before the prompt and once every member started (running, no
  limit) or once the batch was answered (queued: `daemon.max_concurrent_subagents: 1`, so 63 of
  64 wait); the difference per sub-agent (KiB).
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, pct  # noqa: E402

DEFINITION = ("---\nname: reviewer\ndescription: Reviews.\nostrawind:\n  tools: [file_read]\n  model: small\n---\n"
              "Review what the task names.\n")


def config(count, limit=None):
    return (("daemon:\n  max_concurrent_subagents: %d\n" % limit if limit else "") +
            "providers:\n  scripted:\n    kind: {type: custom_open_ai_compatible}\n    protocol: test\n"
            "    url: \"http://127.0.0.1:9\"\n    auth: {type: no_auth}\n    test:\n      rules:\n"
            "        - {matcher: {model: small}, response: hang}\n"
            "        - {matcher: {substring: \"start reviewers\"}, count: 1, response: {tool_use: {calls: [{id: s1, "
            "name: subagent, input: {subagent_type: reviewer, prompt: \"Read notes.txt.\", count: %d}}]}}}\n"
            "      default: {ignore: {text: noted}}\nmodels:\n"
            "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n"
            "  small: {provider: scripted, provider_name: small-1, class: mini, context_window: 100000}\n" % count)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise SystemExit("no VmRSS")


def start(binary, count, limit=None):
    os.environ["OSTRAWIND_TEST_MAX_JOBS"] = "+%d" % (count + 8)
    daemon = Daemon(binary, config(count, limit),
                    {"notes.txt": "a note\n", ".ostrawind/subagents/reviewer.md": DEFINITION}, "ow-subagent-bench-")
    daemon.follow_events()
    daemon.wait_idle()
    return daemon


def is_call(event):
    return event.get("type") == "tool_call" and event.get("name") == "subagent"


def launch(binary, count):
    daemon = start(binary, count)
    try:
        daemon.prompt("start reviewers")
        called, _ = daemon.next_event(is_call)
        first = last = None
        for _ in range(count):
            at, _ = daemon.next_event(lambda e: e.get("type") == "subagent_started")
            first = first or at
            last = at
        return (first - called) * 1e3, (last - called) * 1e3 / count
    finally:
        daemon.stop()


def memory(binary, count, limit):
    daemon = start(binary, count, limit)
    try:
        time.sleep(0.5)
        before = rss_kib(daemon.pid)
        daemon.prompt("start reviewers")
        started = 1 if limit else count
        # The members announce themselves from their own tasks, so the call's result may come
        # before, between or after their starts: wait for both.
        seen, answered = 0, False
        while seen < started or not answered:
            _, event = daemon.next_event(lambda e: e.get("type") == "subagent_started" or (
                e.get("type") == "tool_result" and e.get("call_id") == "s1"))
            if event.get("type") == "subagent_started":
                seen += 1
            else:
                answered = True
        time.sleep(1.0)
        after = rss_kib(daemon.pid)
        waiting = count - started if limit else count
        return before, after, (after - before) / waiting
    finally:
        daemon.stop()


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    for count in (1, 64):
        firsts, per = [], []
        for _ in range(runs):
            f, p = launch(binary, count)
            firsts.append(f)
            per.append(p)
        print("batch of %2d: call -> first subagent_started p50 %7.2f ms p99 %7.2f ms; per member (to the last) "
              "p50 %7.2f ms p99 %7.2f ms  (%d runs)" % (count, pct(firsts, 0.5), pct(firsts, 0.99), pct(per, 0.5),
                                                      pct(per, 0.99), runs))
    for label, limit in (("running", None), ("queued", 1)):
        before, after, each = memory(binary, 64, limit)
        print("RSS per %-7s sub-agent: %7.1f KiB  (daemon %d KiB -> %d KiB, batch of 64)" % (label, each, before, after))


if __name__ == "__main__":
    main()
