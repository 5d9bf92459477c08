#!/usr/bin/env python3
"""POST /prompt while a turn runs, on a real daemon: the queue road's latency, and how soon the
slot's release starts the turn of input still queued.

Usage: bench/prompt_queue_bench.py OSTRAWIND [ROUNDS]

One daemon (`ostrawind new --no-attach`, the scripted provider, a private HOME and XDG tree).
Rows:
- queue road: a turn whose answer waits 10 s; 8 clients, one connection each, post 15 prompts
  apiece at once (120 queued, under the queue's 128); each POST to its 202. The queued input is
  taken back with DELETE /turn/input/newest before the turn ends.
- release to next turn: a turn whose model call fails after 400 ms; 150 ms in (past the turn's
  last safe point: a failed call ends the turn without another) one prompt is queued, so the
  slot's release starts the input's own turn. From the turn's `slot_released` sync record to
  the `turn_started` of that turn, by the records' `emitted_at` (the drain's history append, with
  its fsync, lies in between). A round whose input the turn took in itself (no release in
  between) is skipped and counted.
The daemon is stopped at the end.
"""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, pct, scripted_config, seconds  # noqa: E402

RULES = """        - {matcher: {substring: "long hold"}, response: {flex_queue: {entries: [[10000, {text: "held"}]]}}}
        - {matcher: {substring: "brief hold"}, response: {flex_queue: {entries: [[400, {error: {message: "held, then failed"}}]]}}}
"""

CLIENTS = 8
PER_CLIENT = 15


def queue_road(daemon):
    daemon.wait_idle()
    daemon.prompt("long hold")
    took = []
    lock = threading.Lock()
    start = threading.Barrier(CLIENTS)

    def client(n):
        conn = daemon.connect()
        start.wait()
        mine = []
        for i in range(PER_CLIENT):
            t = time.perf_counter()
            accepted = daemon.prompt("queued %d.%d" % (n, i), conn)
            mine.append((time.perf_counter() - t) * 1e3)
            if "queued_item" not in accepted:
                raise SystemExit("a prompt started a turn instead of queueing: %r" % accepted)
        with lock:
            took.extend(mine)
        conn.close()

    threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    while daemon.request("DELETE", "/turn/input/newest")[0] == 200:
        pass
    daemon.wait_idle()
    return took


def release_to_next_turn(daemon, rounds):
    gaps = []
    skipped = 0
    for i in range(rounds):
        daemon.wait_idle()
        cursor = daemon.cursor()
        daemon.prompt("brief hold %d" % i)
        time.sleep(0.15)
        queued = daemon.prompt("next %d" % i)
        if "queued_item" not in queued:
            skipped += 1
            continue
        kinds = lambda rs: [r["record"]["type"] for r in rs]
        records = daemon.records(cursor, lambda rs: kinds(rs).count("turn_started") >= 2 or
                                 ("turn_started" in kinds(rs) and kinds(rs).count("slot_released") >= 2))
        released = [r for r in records if r["record"]["type"] == "slot_released"]
        started = [r for r in records if r["record"]["type"] == "turn_started"]
        if not released or len(started) < 2 or seconds(released[0]["emitted_at"]) > seconds(started[1]["emitted_at"]):
            skipped += 1
            continue
        gaps.append((seconds(started[1]["emitted_at"]) - seconds(released[0]["emitted_at"])) * 1e3)
    daemon.wait_idle()
    return gaps, skipped


def main():
    binary = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    daemon = Daemon(binary, scripted_config(RULES), prefix="ow-queue-bench-")
    try:
        took = queue_road(daemon)
        gaps, skipped = release_to_next_turn(daemon, rounds)
    finally:
        daemon.stop()
    print("queue road: %d clients x %d prompts during one turn" % (CLIENTS, PER_CLIENT))
    print("%-44s p50 %7.2f ms  p99 %7.2f ms" % ("POST to 202 (queued)", pct(took, 0.5), pct(took, 0.99)))
    print("release to next turn: %d rounds, %d skipped" % (rounds, skipped))
    if gaps:
        print("%-44s p50 %7.2f ms  p99 %7.2f ms" % ("slot_released to the input's turn_started", pct(gaps, 0.5),
                                                     pct(gaps, 0.99)))


if __name__ == "__main__":
    main()
