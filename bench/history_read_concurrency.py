#!/usr/bin/env python3
"""Many clients read GET /history of a long session at once.

A real daemon gets `--turns` prompts of `--prompt-kb` KiB each (the history then holds about
turns x prompt-kb of text), then `--readers` clients ask for the whole transcript together while
one more polls /health every 0.25 s. Prints the history's size, the daemon's resident size
before, its peak during the reads (the kernel's high-water mark, reset first) and after, the
readers' p50 and worst latency, and how the polling client fared.

    bench/history_read_concurrency.py --binary build/ostrawind [--turns 85] [--prompt-kb 100] [--readers 500]
"""
import argparse
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, pct, scripted_config  # noqa: E402


def rss_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def read_history(port, token, out, index, start):
    start.wait()
    began = time.perf_counter()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=120)
        s.sendall(("GET /history HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\nConnection: close\r\n\r\n"
                   % token).encode())
        got = 0
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            got += len(chunk)
        s.close()
        out[index] = (time.perf_counter() - began, got)
    except OSError as e:
        out[index] = (time.perf_counter() - began, -1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/ostrawind")
    parser.add_argument("--turns", type=int, default=85)
    parser.add_argument("--prompt-kb", type=int, default=100)
    parser.add_argument("--readers", type=int, default=500)
    args = parser.parse_args()

    daemon = Daemon(os.path.abspath(args.binary), scripted_config())
    try:
        for i in range(args.turns):
            daemon.prompt(("turn %d " % i) + "x" * (args.prompt_kb * 1024))
            daemon.wait_idle()
        # No read before: the first reader finds no answer of this revision to share.
        before = rss_kib(daemon.pid, "VmRSS")
        with open("/proc/%d/clear_refs" % daemon.pid, "w") as f:
            f.write("5")   # resets the peak resident size
        results = [None] * args.readers
        start = threading.Event()
        readers = [threading.Thread(target=read_history, args=(daemon.port, daemon.token, results, i, start))
                   for i in range(args.readers)]
        for t in readers:
            t.start()
        polls = {"ok": 0, "failed": 0}
        stop = threading.Event()

        def poll():
            while not stop.is_set():
                try:
                    conn = daemon.connect()
                    conn.timeout = 5
                    st, _ = daemon.request("GET", "/health", conn=conn)
                    polls["ok" if st == 200 else "failed"] += 1
                    conn.close()
                except OSError:
                    polls["failed"] += 1
                time.sleep(0.25)
        poller = threading.Thread(target=poll)
        poller.start()
        began = time.perf_counter()
        start.set()
        for t in readers:
            t.join()
        elapsed = time.perf_counter() - began
        stop.set()
        poller.join()
        peak = rss_kib(daemon.pid, "VmHWM")
        time.sleep(1.0)
        after = rss_kib(daemon.pid, "VmRSS")
        size = len(daemon.request("GET", "/history")[1])
        latencies = [r[0] for r in results if r and r[1] >= size]
        complete = len(latencies)
        print(json.dumps({
            "history_bytes": size, "readers": args.readers, "complete_answers": complete,
            "rss_before_mib": round(before / 1024, 1), "rss_peak_mib": round(peak / 1024, 1),
            "rss_after_mib": round(after / 1024, 1),
            "p50_s": round(pct(latencies, 0.5), 2) if latencies else None,
            "max_s": round(max(latencies), 2) if latencies else None, "all_s": round(elapsed, 2),
            "health_polls_answered": polls["ok"], "health_polls_failed": polls["failed"]}))
    finally:
        daemon.stop()


if __name__ == "__main__":
    main()
