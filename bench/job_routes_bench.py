#!/usr/bin/env python3
"""Two job routes on a real daemon: a sub-agent's whole history page and one page of a large
job output file.

Usage: bench/job_routes_bench.py OSTRAWIND [RUNS]

One daemon (`ostrawind new --no-attach`, the scripted provider, a private HOME and XDG tree,
`shell_exec` allowed), one keep-alive connection.

- `GET /subagent/{h}/history` without `limit` on a log of 20,000 entries the benchmark writes in
  the session directory (user and assistant entries of about 300 bytes each): the whole file is
  loaded and parsed per request, the capped page is the first 200 entries.
- `GET /job/{h}/output?channel=stdout&offset=O&limit=4096` on a background `shell_exec` job whose
  stdout file is then grown to 1 GiB of text (written for real, removed at the end), O spread
  over the whole file.
"""
import json
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, pct, scripted_config  # noqa: E402

RULES = ("        - {matcher: {substring: \"start\"}, count: 1, response: {tool_use: {calls: [{id: c1, "
         "name: shell_exec, input: {command: \"printf 'seed\\\\n'\", background: true}}]}}}\n")
PROMPT_ID = "0190b3a5-0000-7000-8000-000000000001"
STAMP = "2026-03-04T05:06:07Z"
GIB = 1 << 30


def history_lines(count):
    text = "x" * 200
    for i in range(count):
        if i % 2 == 0:
            yield json.dumps({"type": "user", "content": "step %d %s" % (i, text), "prompt_id": PROMPT_ID,
                              "emitted_at": STAMP}, separators=(",", ":"))
        else:
            yield json.dumps({"type": "assistant", "blocks": [{"type": "text", "text": "done %d %s" % (i, text)}],
                              "prompt_id": PROMPT_ID, "emitted_at": STAMP}, separators=(",", ":"))


def session_dir(daemon):
    for dirpath, _, names in os.walk(daemon.root):
        if "record.json" in names:
            return dirpath
    raise SystemExit("no session directory")


def wait_for_job(daemon):
    deadline = time.time() + 60
    while time.time() < deadline:
        status, body = daemon.request("GET", "/jobs")
        jobs = json.loads(body) if status == 200 else []
        if jobs and jobs[0]["status"]["status"] == "completed":
            return jobs[0]
        time.sleep(0.02)
    raise SystemExit("the background job never completed")


def timed(daemon, target, runs, check):
    values = []
    for i in range(runs + 3):   # three warm-ups
        t = time.perf_counter()
        status, body = daemon.request("GET", target(i))
        elapsed = (time.perf_counter() - t) * 1e3
        check(status, body)
        if i >= 3:
            values.append(elapsed)
    return values


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    daemon = Daemon(binary, scripted_config(RULES), {".ostrawind/permissions.yaml": "version: 2\nallow:\n  - tool: shell_exec\n"},
                    prefix="ow-job-routes-bench-")
    big = None
    try:
        log = os.path.join(session_dir(daemon), "subagent-bench_history.jsonl")
        with open(log, "w") as f:
            for line in history_lines(20_000):
                f.write(line + "\n")
        log_bytes = os.path.getsize(log)

        def history_ok(status, body):
            if status != 200 or len(json.loads(body)) != 200:
                raise SystemExit("GET /subagent/.../history answered %d: %r" % (status, body[:200]))

        history = timed(daemon, lambda i: "/subagent/bench:history/history", runs, history_ok)

        daemon.prompt("start")
        job = wait_for_job(daemon)
        big = next(c["path"] for c in job["output_channels"] if c["channel"] == "stdout")
        chunk = (("0123456789abcdef" * 4 + "\n") * 16384).encode()   # 1 MiB of 65-byte lines
        with open(big, "ab") as f:
            written = os.path.getsize(big)
            while written < GIB:
                piece = chunk[:GIB - written]
                f.write(piece)
                written += len(piece)
        rng = random.Random(7)
        offsets = [rng.randrange(0, GIB - 4096) for _ in range(runs + 3)]

        def page_ok(status, body):
            page = json.loads(body) if status == 200 else None
            if not page or len(page["content"]) != 4096 or page["total"] != GIB:
                raise SystemExit("GET /job/.../output answered %d: %r" % (status, body[:200]))

        output = timed(daemon, lambda i: "/job/%s/output?channel=stdout&offset=%d&limit=4096" % (job["handle"], offsets[i]),
                       runs, page_ok)
    finally:
        daemon.stop()
        if big and os.path.exists(big):
            os.remove(big)
    print("runs: %d, one connection" % runs)
    print("GET /subagent/{h}/history, 20,000 entries (%.1f MiB), no limit: p50 %7.2f ms  p99 %7.2f ms  (goal < 150 ms)"
          % (log_bytes / 2**20, pct(history, 0.5), pct(history, 0.99)))
    print("GET /job/{h}/output, 4 KiB page of a 1 GiB file:            p50 %7.2f ms  p99 %7.2f ms  (goal < 5 ms)"
          % (pct(output, 0.5), pct(output, 0.99)))


if __name__ == "__main__":
    main()
