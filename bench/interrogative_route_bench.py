#!/usr/bin/env python3
"""POST /interrogative/{id}/respond on a real daemon: time from the answer's request to its 200,
as a client sees it.

Usage: bench/interrogative_route_bench.py OSTRAWIND [RUNS]

One daemon (`ostrawind new --no-attach`, the scripted provider, a private HOME and XDG tree).
Each run submits a prompt whose scripted reply runs a shell command the session has not approved
yet, waits on GET /events for the permission question, times the answer, and waits for the
turn's outcome and the session to be idle. Rows: an approval for this call only (nothing written); an approval
kept for the project ("project_local": the rule file read, rewritten with one more rule, synced,
renamed, its directory synced). The daemon is stopped at the end.
"""
import http.client
import json
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from sse_client import SseReader, open_stream  # noqa: E402


def config(runs):
    rules = []
    for row in ("once", "kept"):
        for i in range(runs):
            rules.append('        - {matcher: {exact: "%s %d"}, count: 1, response: {tool_use: {calls: '
                         '[{id: c-%s-%d, name: shell_exec, input: {command: "touch %s-%d"}}]}}}' % (row, i, row, i, row, i))
    return ("providers:\n  scripted:\n    kind: {type: custom_open_ai_compatible}\n    protocol: test\n"
            "    url: \"http://127.0.0.1:9\"\n    auth: {type: no_auth}\n    test:\n      rules:\n" + "\n".join(rules) +
            "\n      default: {ignore: {text: done}}\nmodels:\n"
            "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n")


def pct(values, p):
    values = sorted(values)
    return values[int(p * (len(values) - 1))]


class Daemon:
    def __init__(self, binary, runs):
        self.root = tempfile.mkdtemp(prefix="ow-interrogative-bench-")
        env = dict(os.environ)
        for d in ("home", "xdg/config", "xdg/data", "xdg/cache", "project/.ostrawind"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        with open(os.path.join(self.root, "project/.ostrawind/config.yaml"), "w") as f:
            f.write(config(runs))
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
        self.headers = {"Authorization": "Bearer " + self.token, "Content-Type": "application/json"}
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port)
        self.events = queue.Queue()
        self.stream, response = open_stream(self.port, self.token, "/events", timeout=60)
        reader = SseReader(response)
        threading.Thread(target=self.follow, args=(reader,), daemon=True).start()

    def follow(self, reader):
        while True:
            frame = reader.next_frame()
            if frame is None:
                return
            if not frame["comment"] and frame["data"] is not None:
                self.events.put(json.loads(frame["data"]).get("event", {}))

    def next_event(self, wanted):
        deadline = time.time() + 30
        while time.time() < deadline:
            event = self.events.get(timeout=30)
            if wanted(event):
                return event
        raise SystemExit("no such event came")

    def request(self, method, path, body=None):
        self.conn.request(method, path, body=body, headers=self.headers)
        answer = self.conn.getresponse()
        return answer.status, answer.read()

    def answer_once(self, prompt, answer):
        # The turn slot is given back a moment after the session reads as idle.
        deadline = time.time() + 10
        while True:
            status, body = self.request("POST", "/prompt", json.dumps({"content": prompt}))
            if status != 409 or time.time() > deadline:
                break
            time.sleep(0.002)
        if status != 202:
            raise SystemExit("POST /prompt answered %d: %r" % (status, body))
        question = self.next_event(lambda e: e.get("type") == "interrogative")
        t = time.perf_counter()
        status, body = self.request("POST", "/interrogative/%s/respond" % question["interrogative_id"], json.dumps(answer))
        took = (time.perf_counter() - t) * 1e3
        if status != 200:
            raise SystemExit("respond answered %d: %r" % (status, body))
        self.next_event(lambda e: e.get("type") == "turn_outcome_v1")
        self.wait_idle()
        return took

    def wait_idle(self):
        deadline = time.time() + 30
        while time.time() < deadline:
            status, body = self.request("GET", "/sync/summary")
            if status == 200 and not json.loads(body)["busy"]:
                return
            time.sleep(0.002)
        raise SystemExit("the session stayed busy")

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    daemon = Daemon(binary, runs)
    rows = {"once": [], "kept": []}
    try:
        for i in range(runs):
            rows["once"].append(daemon.answer_once("once %d" % i, {"kind": "permission_answer", "granted": True}))
        for i in range(runs):
            rows["kept"].append(daemon.answer_once("kept %d" % i, {"kind": "permission_answer", "granted": True,
                                                                   "persistence_target": "project_local"}))
    finally:
        daemon.stop()
    print("runs: %d each, one connection" % runs)
    for name, label in (("once", "POST to 200, approval for this call"),
                        ("kept", "POST to 200, project_local rule written")):
        v = rows[name]
        print("%-42s p50 %7.2f ms  p99 %7.2f ms" % (label, pct(v, 0.5), pct(v, 0.99)))


if __name__ == "__main__":
    main()
