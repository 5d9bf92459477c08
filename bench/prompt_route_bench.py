#!/usr/bin/env python3
"""POST /prompt on a real daemon: time from the request to its 202, as a client sees it.

Usage: bench/prompt_route_bench.py OSTRAWIND [RUNS]

One daemon (`ostrawind new --no-attach`, the scripted provider answering at once, a private HOME
and XDG tree). Each prompt waits for the session to be idle again (GET /sync/summary) before the
next one, so every POST finds the turn slot free. Rows: a plain prompt; a prompt with a file
reference; the replay of a correlated prompt (the same body and operation context again, answered
from the stored result). The daemon is stopped at the end.
"""
import http.client
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

CONFIG = """providers:
  scripted:
    kind: {type: custom_open_ai_compatible}
    protocol: test
    url: "http://127.0.0.1:9"
    auth: {type: no_auth}
    test: {rules: [], default: {ignore: {text: done}}}
models:
  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}
"""


def pct(values, p):
    values = sorted(values)
    return values[int(p * (len(values) - 1))]


class Daemon:
    def __init__(self, binary):
        self.root = tempfile.mkdtemp(prefix="ow-prompt-bench-")
        env = dict(os.environ)
        for d in ("home", "xdg/config", "xdg/data", "xdg/cache", "project/.ostrawind"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        with open(os.path.join(self.root, "project/.ostrawind/config.yaml"), "w") as f:
            f.write(CONFIG)
        with open(os.path.join(self.root, "project/notes.txt"), "w") as f:
            f.write("a line of notes\n" * 200)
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
            token = json.load(f)["token"]
        self.headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port)

    def request(self, method, path, body=None):
        self.conn.request(method, path, body=body, headers=self.headers)
        answer = self.conn.getresponse()
        return answer.status, answer.read()

    def wait_idle(self):
        deadline = time.time() + 30
        while time.time() < deadline:
            status, body = self.request("GET", "/sync/summary")
            if status == 200 and not json.loads(body)["busy"]:
                return
            time.sleep(0.002)
        raise SystemExit("the session stayed busy")

    def post(self, body):
        t = time.perf_counter()
        status, answer = self.request("POST", "/prompt", body)
        took = (time.perf_counter() - t) * 1e3
        if status != 202:
            raise SystemExit("POST /prompt answered %d: %r" % (status, answer))
        return took

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    daemon = Daemon(binary)
    rows = {"plain": [], "reference": [], "replay": []}
    try:
        daemon.wait_idle()
        for i in range(runs):
            rows["plain"].append(daemon.post(json.dumps({"content": "hello %d" % i})))
            daemon.wait_idle()
            rows["reference"].append(daemon.post(json.dumps({"content": "read @notes.txt please %d" % i})))
            daemon.wait_idle()
        status, snapshot = daemon.request("GET", "/sync")
        snapshot = json.loads(snapshot)
        for i in range(runs):
            context = {"daemon_epoch": snapshot["daemon_epoch"], "window": snapshot["operation_window"]["token"],
                       "operation": "0190a1b2-0000-7000-8000-%012d" % i}
            body = json.dumps({"content": "correlated %d" % i, "operation_context": context})
            daemon.post(body)
            daemon.wait_idle()
            rows["replay"].append(daemon.post(body))
    finally:
        daemon.stop()
    print("runs: %d each, one connection" % runs)
    for name, label in (("plain", "POST to 202, plain prompt"), ("reference", "POST to 202, with a file reference"),
                        ("replay", "correlated replay (the same body again)")):
        v = rows[name]
        print("%-40s p50 %7.2f ms  p99 %7.2f ms" % (label, pct(v, 0.5), pct(v, 0.99)))


if __name__ == "__main__":
    main()
