#!/usr/bin/env python3
"""`ostrawind new --no-attach` from the command line, as a developer runs it.

Usage: bench/cli_sessions_bench.py OSTRAWIND [RUNS]

Per run: wall time from the start of the process to the first byte of standard output, split
at two file times: credential.json (written just before the daemon is forked) and record.json
(written by the daemon once it listens). So "front-end start" is exec to credential, "fork to
registry" is credential to record, "registry to first byte" is record to the session line
(the first 200 of the health probe, the registry read and the write). With --prompt: to the
end of the command, which waits for the prompt's answer. Then health plus claim round trips
(python3 http.client, one connection) against one of the daemons, p50/p99.

A private HOME and XDG tree; every daemon is stopped at the end.
"""
import http.client
import json
import os
import re
import signal
import statistics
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
    test: {rules: [{matcher: {substring: x}, response: {text: y}}], default: error}
models:
  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}
"""


def pct(values, p):
    values = sorted(values)
    return values[int(p * (len(values) - 1))]


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    root = tempfile.mkdtemp(prefix="ow-sessions-bench-")
    env = dict(os.environ)
    for d in ("home", "xdg/config", "xdg/data", "xdg/cache", "project/.ostrawind"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    with open(os.path.join(root, "project/.ostrawind/config.yaml"), "w") as f:
        f.write(CONFIG)
    env.update(HOME=os.path.join(root, "home"), XDG_CONFIG_HOME=os.path.join(root, "xdg/config"),
               XDG_DATA_HOME=os.path.join(root, "xdg/data"), XDG_CACHE_HOME=os.path.join(root, "xdg/cache"))
    sessions = os.path.join(root, "sessions")
    project = os.path.join(root, "project")
    pids = []
    rows = {"total": [], "front": [], "fork": [], "registry": [], "prompt": []}

    def spawn(extra):
        start = time.time()
        proc = subprocess.Popen([binary, "new", "--no-attach", "--sessions-dir", sessions] + extra, cwd=project,
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = proc.stdout.read(1)
        first_at = time.time()
        rest = proc.stdout.read()
        proc.wait()
        end = time.time()
        line = (first + rest).decode()
        m = re.match(r"session_id=(\S+) port=(\d+)\n", line)
        if not m:
            raise SystemExit("unexpected output: %r %r" % (line, proc.stderr.read()))
        sid, port = m.group(1), int(m.group(2))
        session_dir = None
        for dirpath, _, files in os.walk(root):
            if os.path.basename(dirpath) == sid and "record.json" in files:
                session_dir = dirpath
        record_path = os.path.join(session_dir, "record.json")
        with open(record_path) as f:
            record = json.load(f)
        pids.append(record["pid"])
        cred_at = os.stat(os.path.join(session_dir, "credential.json")).st_mtime
        reg_at = os.stat(record_path).st_mtime
        return start, cred_at, reg_at, first_at, end, record

    try:
        measure(spawn, runs, rows, pids)
    finally:
        for pid in pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
    report(rows, runs)


def measure(spawn, runs, rows, pids):
    for _ in range(runs):
        start, cred, reg, first, _end, _ = spawn([])
        rows["total"].append((first - start) * 1000)
        rows["front"].append((cred - start) * 1000)
        rows["fork"].append((reg - cred) * 1000)
        rows["registry"].append((first - reg) * 1000)
    record = None
    for _ in range(runs):
        start, _, _, _, end, record = spawn(["--prompt", "hello"])
        rows["prompt"].append((end - start) * 1000)

    with open(record["credential_file_path"]) as f:
        token = json.load(f)["token"]
    conn = http.client.HTTPConnection("127.0.0.1", record["port"])
    headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
    claim = json.dumps({"pid": os.getpid()})
    trips = []
    for _ in range(500):
        t = time.perf_counter()
        conn.request("GET", "/health", headers=headers)
        conn.getresponse().read()
        conn.request("POST", "/tui-attachment/claim", body=claim, headers=headers)
        answer = conn.getresponse()
        body = json.loads(answer.read())
        trips.append((time.perf_counter() - t) * 1e6)
        if answer.status == 200:
            conn.request("DELETE", "/tui-attachment/" + body["lease_id"], headers=headers)
            conn.getresponse().read()
    conn.close()
    rows["trips"] = trips


def report(rows, runs):
    trips = rows["trips"]
    print("runs: %d" % runs)
    for name, label in (("total", "start to first stdout byte"), ("front", "  front-end start (to credential.json)"),
                        ("fork", "  fork to registry (credential to record.json)"),
                        ("registry", "  registry to first byte (first 200, read, write)"),
                        ("prompt", "with --prompt, start to the prompt's answer")):
        v = rows[name]
        print("%-52s p50 %8.1f ms  p95 %8.1f ms" % (label, pct(v, 0.5), pct(v, 0.95)))
    print("%-52s p50 %8.0f us  p99 %8.0f us" % ("health + claim round trip (500)", pct(trips, 0.5), pct(trips, 0.99)))


if __name__ == "__main__":
    main()
