#!/usr/bin/env python3
"""GET /attachments/{artifact_id} over loopback: the last chunk (2 MiB at offset 8 MiB) of a
10 MiB attachment of a real daemon (`new --no-attach`, the scripted provider in the user layer),
fetched RUNS times on one connection; p50 and p95 of the request-to-decoded-body time.

    bench/attachment_chunk_bench.py build/ostrawind [RUNS]
"""
import base64
import glob
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, pct, scripted_config  # noqa: E402


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    daemon = Daemon(binary, "{}\n", user_config=scripted_config())
    credential = [p for p in glob.glob(os.path.join(daemon.root, "**", "credential.json"), recursive=True)]
    session_dir = os.path.dirname(credential[0])
    os.makedirs(os.path.join(session_dir, "attachments"), exist_ok=True)
    artifact = base64.urlsafe_b64encode(os.urandom(16)).rstrip(b"=").decode()
    payload = os.urandom(10 * 1024 * 1024)
    with open(os.path.join(session_dir, "attachments", artifact + ".bin"), "wb") as f:
        f.write(payload)
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        status, body = daemon.request("GET", "/attachments/%s?offset=8388608" % artifact)
        chunk = base64.b64decode(json.loads(body)["data_base64"])
        times.append((time.perf_counter() - started) * 1000.0)
        if status != 200 or chunk != payload[8388608:]:
            raise SystemExit("unexpected answer %d" % status)
    print("last chunk of a 10 MiB attachment (%d runs): p50 %.2f ms, p95 %.2f ms"
          % (runs, pct(times, 0.5), pct(times, 0.95)))
    daemon.stop()


if __name__ == "__main__":
    main()
