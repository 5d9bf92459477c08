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
import datetime
import http.client
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

CONFIG = """providers:
  scripted:
    kind: {type: custom_open_ai_compatible}
    protocol: test
    url: "http://127.0.0.1:9"
    auth: {type: no_auth}
    test:
      rules:
        - {matcher: {substring: "long hold"}, response: {flex_queue: {entries: [[10000, {text: "held"}]]}}}
        - {matcher: {substring: "brief hold"}, response: {flex_queue: {entries: [[400, {error: {message: "held, then failed"}}]]}}}
      default: {ignore: {text: done}}
models:
  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}
"""

CLIENTS = 8
PER_CLIENT = 15


def pct(values, p):
    values = sorted(values)
    return values[int(p * (len(values) - 1))]


def seconds(stamp):
    # RFC 3339 with up to nanoseconds; datetime keeps microseconds.
    m = re.match(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?Z", stamp)
    whole = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    return whole.timestamp() + (float("0." + m.group(2)) if m.group(2) else 0.0)


class Daemon:
    def __init__(self, binary):
        self.root = tempfile.mkdtemp(prefix="ow-queue-bench-")
        env = dict(os.environ)
        for d in ("home", "xdg/config", "xdg/data", "xdg/cache", "project/.ostrawind"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        with open(os.path.join(self.root, "project/.ostrawind/config.yaml"), "w") as f:
            f.write(CONFIG)
        env.update(HOME=os.path.join(self.root, "home"), XDG_CONFIG_HOME=os.path.join(self.root, "xdg/config"),
                   XDG_DATA_HOME=os.path.join(self.root, "xdg/data"), XDG_CACHE_HOME=os.path.join(self.root, "xdg/cache"))
        sessions = os.path.join(self.root, "sessions")
        out = subprocess.run([binary, "new", "--no-attach", "--sessions-dir", sessions],
                             cwd=os.path.join(self.root, "project"), env=env, capture_output=True, text=True)
        m = re.match(r"session_id=(\S+) port=(\d+)\n", out.stdout)
        if not m:
            raise SystemExit("unexpected output: %r %r" % (out.stdout, out.stderr))
        sid = m.group(1)
        self.port = int(m.group(2))
        for dirpath, _, files in os.walk(self.root):
            if os.path.basename(dirpath) == sid and "record.json" in files:
                with open(os.path.join(dirpath, "record.json")) as f:
                    record = json.load(f)
        self.pid = record["pid"]
        with open(record["credential_file_path"]) as f:
            self.token = json.load(f)["token"]
        self.conn = self.connect()

    def connect(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)

    def request(self, method, path, body=None, conn=None):
        headers = {"Authorization": "Bearer " + self.token}
        if body is not None:
            headers["Content-Type"] = "application/json"
        conn = conn or self.conn
        conn.request(method, path, body=body, headers=headers)
        answer = conn.getresponse()
        return answer.status, answer.read()

    def prompt(self, content, conn=None):
        status, body = self.request("POST", "/prompt", json.dumps({"content": content}), conn)
        if status != 202:
            raise SystemExit("POST /prompt answered %d: %r" % (status, body))
        return json.loads(body)

    def wait_idle(self):
        deadline = time.time() + 60
        while time.time() < deadline:
            status, body = self.request("GET", "/sync/summary")
            if status == 200 and not json.loads(body)["busy"]:
                return
            time.sleep(0.002)
        raise SystemExit("the session stayed busy")

    def cursor(self):
        return json.loads(self.request("GET", "/sync")[1])["cursor"]

    # The sync records after `cursor` until `done(records)` holds.
    def records(self, cursor, done):
        conn = self.connect()
        conn.request("GET", "/events?after=" + cursor, headers={"Authorization": "Bearer " + self.token})
        stream = conn.getresponse()
        out = []
        while not done(out):
            line = stream.fp.readline()
            if not line:
                break
            if line.startswith(b"data:"):
                out.append(json.loads(line[5:])["event"])   # the SyncRecordV1 of the envelope
        conn.close()
        return out

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass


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
    daemon = Daemon(binary)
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
