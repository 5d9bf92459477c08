#!/usr/bin/env python3
"""The feedback artifact routes on the real daemon.

Usage: bench/feedback_artifacts_bench.py OSTRAWIND [RUNS]

One fresh daemon; its session directory is given 200 sub-agent logs (64 KiB each) and a 10 MiB
main session log of history-shaped JSON lines. Figures, the median of RUNS (10) each:
- GET /feedback/artifacts: the whole manifest (every file opened, up to 10 MiB hashed);
- a `full` retrieval of a 10 MiB sub-agent log (read, verified, redacted copy);
- a `snapshot` retrieval of the 10 MiB main session log, which is dominated by the redacted
  export copy of the whole log;
and the daemon's peak resident set (VmHWM) at the end.
"""
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, scripted_config  # noqa: E402


def session_dir(root, pid):
    for dirpath, _, names in os.walk(root):
        if "record.json" in names:
            with open(os.path.join(dirpath, "record.json")) as f:
                if json.load(f).get("pid") == pid:
                    return dirpath
    raise SystemExit("no session directory")


def history_lines(size):
    out = []
    total = 0
    i = 0
    while total < size:
        line = json.dumps({"seq": i, "message": {"type": "tool_result", "tool_use_id": "t%d" % i,
                                                "content": "x" * 1800}}) + "\n"
        out.append(line)
        total += len(line)
        i += 1
    return "".join(out)[:size]


def timed(daemon, path):
    start = time.perf_counter()
    status, body = daemon.request("GET", path)
    elapsed = (time.perf_counter() - start) * 1000
    if status != 200:
        raise SystemExit("GET %s answered %d: %r" % (path, status, body[:200]))
    return elapsed, body


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    daemon = Daemon(binary, scripted_config(), prefix="ow-feedback-bench-")
    try:
        sdir = session_dir(daemon.root, daemon.pid)
        small = history_lines(64 * 1024)
        for i in range(200):
            with open(os.path.join(sdir, "subagent-worker-%03d.jsonl" % i), "w") as f:
                f.write(small)
        ten = history_lines(10 * 1024 * 1024)
        with open(os.path.join(sdir, "subagent-big.jsonl"), "w") as f:
            f.write(ten)
        with open(os.path.join(sdir, "log.jsonl"), "w") as f:
            f.write(ten)
        manifest_ms, full_ms, redact_ms = [], [], []
        for _ in range(runs):
            ms, body = timed(daemon, "/feedback/artifacts")
            manifest_ms.append(ms)
            entries = json.loads(body)["entries"]
            assert len(entries) == 204, len(entries)
            by = {(e["kind"], e.get("subagent_handle")): e for e in entries}
            big = by[("subagent_session", "big")]
            ms, _ = timed(daemon, "/feedback/artifacts/%s?version=%s&mode=full" % (big["artifact_id"], big["version_token"]))
            full_ms.append(ms)
            main_log = by[("main_session", None)]
            ms, _ = timed(daemon, "/feedback/artifacts/%s?version=%s" % (main_log["artifact_id"], main_log["version_token"]))
            redact_ms.append(ms)
        with open("/proc/%d/status" % daemon.pid) as f:
            hwm = [l.split()[1] for l in f if l.startswith("VmHWM:")][0]
        print("manifest, 200 sub-agent logs:        median %.1f ms (min %.1f)" % (statistics.median(manifest_ms), min(manifest_ms)))
        print("10 MiB full retrieval:               median %.1f ms (min %.1f)" % (statistics.median(full_ms), min(full_ms)))
        print("10 MiB main log, redacted snapshot:  median %.1f ms (min %.1f)" % (statistics.median(redact_ms), min(redact_ms)))
        print("daemon peak RSS (VmHWM):             %.1f MiB" % (int(hwm) / 1024))
    finally:
        daemon.stop()


if __name__ == "__main__":
    main()
