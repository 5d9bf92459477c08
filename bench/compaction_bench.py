#!/usr/bin/env python3
"""POST /compact on a session of about 200,000 estimated tokens, to its compaction_complete.

Usage: bench/compaction_bench.py OSTRAWIND [RUNS] [TOKENS]

Per run: a fresh daemon (`ostrawind new --no-attach`, bench_daemon.py) whose session is filled
with prompts of prose until the history's character estimate (a token per three characters)
reaches TOKENS (200000), each answered by the scripted provider at once; then the wall time
from sending POST /compact to reading compaction_complete on /events, the daemon's peak RSS
(VmHWM) before and after, and the fencepost checked in log.jsonl. The scripted summary answers
at once, so what is timed is the daemon's own work: admission, copying and filtering the
history, the summary request's assembly, the append and the stable-usage estimate.
"""
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon  # noqa: E402

CONFIG = """providers:
  scripted:
    kind: {type: custom_open_ai_compatible}
    protocol: test
    url: "http://127.0.0.1:9"
    auth: {type: no_auth}
    test:
      rules:
        - {matcher: {system_prompt_contains: "You are a session compaction assistant."}, response: {text: BENCH-SUMMARY}}
      default: {ignore: {text: noted}}
models:
  wide: {provider: scripted, provider_name: wide-1, class: full, context_window: 1000000}
"""

PROMPT_CHARS = 60000


def prose(n, size):
    text = "prompt %d " % n
    while len(text) < size:
        text += "the quick brown fox jumps over the lazy dog; "
    return text[:size]


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def log_of(daemon):
    for dirpath, _, names in os.walk(daemon.root):
        if "log.jsonl" in names and "record.json" in names:
            return os.path.join(dirpath, "log.jsonl")
    raise SystemExit("no session log")


def one_run(binary, tokens):
    daemon = Daemon(binary, CONFIG, prefix="ow-compaction-bench-")
    try:
        daemon.follow_events()
        chars = 0
        n = 0
        while chars // 3 < tokens:
            daemon.prompt(prose(n, PROMPT_CHARS))
            daemon.next_event(lambda e: e.get("type") == "turn_outcome_v1", timeout=120)
            daemon.wait_idle()
            chars += PROMPT_CHARS
            n += 1
        before = peak_rss_kib(daemon.pid)
        log_bytes = os.path.getsize(log_of(daemon))
        start = time.perf_counter()
        status, body = daemon.request("POST", "/compact", "{}")
        if status != 202:
            raise SystemExit("POST /compact answered %d: %r" % (status, body))
        at, _ = daemon.next_event(lambda e: e.get("type") == "compaction_complete", timeout=120)
        wall = at - start
        after = peak_rss_kib(daemon.pid)
        fenceposts = 0
        with open(log_of(daemon)) as f:
            for line in f:
                record = json.loads(line)
                message = record.get("message", record)
                if message.get("type") == "compaction_fencepost" and message.get("summary") == "BENCH-SUMMARY":
                    fenceposts += 1
        if fenceposts != 1:
            raise SystemExit("expected one fencepost, found %d" % fenceposts)
        return {"prompts": n, "estimated_tokens": chars // 3, "log_bytes": log_bytes, "wall_s": wall,
                "peak_rss_before_kib": before, "peak_rss_after_kib": after}
    finally:
        daemon.stop()


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    tokens = int(sys.argv[3]) if len(sys.argv) > 3 else 200000
    results = [one_run(binary, tokens) for _ in range(runs)]
    for r in results:
        print("run: %(prompts)d prompts, ~%(estimated_tokens)d tokens, log %(log_bytes)d bytes: "
              "%(wall_s).3f s, peak RSS %(peak_rss_before_kib)d KiB before, %(peak_rss_after_kib)d KiB after" % r)
    walls = [r["wall_s"] for r in results]
    print("POST /compact to compaction_complete: median %.3f s, max %.3f s over %d runs; peak RSS max %d KiB"
          % (statistics.median(walls), max(walls), len(walls), max(r["peak_rss_after_kib"] for r in results)))


if __name__ == "__main__":
    main()
