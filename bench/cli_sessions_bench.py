#!/usr/bin/env python3
"""`ostrawind new --no-attach` from the command line, as a developer runs it.

Usage: bench/cli_sessions_bench.py OSTRAWIND [RUNS]

Per run: wall time from the start of the process to the first byte of standard output, split
at two file times: credential.json (written just before the daemon is forked) and record.json
(written by the daemon once it listens). So "front-end start" is exec to credential, "fork to
registry" is credential to record, "registry to first byte" is record to the session line
(the first 200 of the health probe, the registry read and the write). With --prompt: to the
end of the command, which waits for the prompt's answer. Then health plus claim round trips
(python3 http.client, one connection) against one of the daemons, p50/p99. Then `sessions`
(the live listing, one attachment probe per daemon) with 10 daemons running, and `sessions --all`
over a second sessions directory of 1,000 stored sessions (clones of one `exec` run), wall time
p50/p95 of RUNS each.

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
    for d in ("home", "xdg/config/ostrawind", "xdg/data", "xdg/cache", "project"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    # Models come from the user layer only.
    with open(os.path.join(root, "xdg/config/ostrawind/config.yaml"), "w") as f:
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

    def timed(args, run_env=env):
        start = time.perf_counter()
        done = subprocess.run([binary] + args, cwd=project, env=run_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if done.returncode != 0:
            raise SystemExit("%s failed: %r" % (args, done.stderr))
        return (time.perf_counter() - start) * 1000, done.stdout.decode()

    try:
        for _ in range(10):
            spawn([])
        for _ in range(runs):
            ms, out = timed(["sessions", "--sessions-dir", sessions])
            if out.count("Unattached") != 10:
                raise SystemExit("unexpected listing: %r" % out)
            rows.setdefault("live10", []).append(ms)
        stored = stored_sessions(binary, root, env, project, 1000)
        for _ in range(runs):
            ms, out = timed(["sessions", "--all"], stored)
            if len(out.splitlines()) != 1001:
                raise SystemExit("unexpected --all listing: %d lines" % len(out.splitlines()))
            rows.setdefault("all1000", []).append(ms)
        measure(spawn, runs, rows, pids)
    finally:
        for pid in pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
    report(rows, runs)
    subprocess.run(["rm", "-rf", root])


def stored_sessions(binary, root, env, project, count, pad_bytes=0):
    """An environment whose data directory holds `count` stored sessions: one `exec` run's
    session, cloned. With `pad_bytes`, each also holds a file of that size (hard links of one)."""
    data = os.path.join(root, "stored-data")
    env = dict(env, XDG_DATA_HOME=data)
    subprocess.run([binary, "exec", "x"], cwd=project, env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    source = None
    for dirpath, _, files in os.walk(data):
        if "log.jsonl" in files:
            source = dirpath
    if source is None:
        raise SystemExit("exec left no session under %s" % data)
    sid = os.path.basename(source)
    parent = os.path.dirname(source)
    for name in ("record.json",):
        if os.path.exists(os.path.join(source, name)):
            os.remove(os.path.join(source, name))
    pad = os.path.join(root, "pad.bin")
    if pad_bytes:
        with open(pad, "wb") as f:
            f.write(b"\0" * pad_bytes)
    alphabet = "0123456789abcdefghjkmnpqrstvwxyz"
    for i in range(count - 1):
        clone_id = "0b" + "".join(alphabet[(i >> (5 * k)) & 31] for k in (3, 2, 1, 0)) + "-bench"
        target = os.path.join(parent, clone_id)
        subprocess.run(["cp", "-a", source, target], check=True)
        meta_path = os.path.join(target, "session.json")
        if os.path.exists(meta_path):
            with open(meta_path) as f:
                meta = json.load(f)
            meta["session_id"] = clone_id
            with open(meta_path, "w") as f:
                json.dump(meta, f)
        if pad_bytes:
            os.link(pad, os.path.join(target, "pad.bin"))
    if pad_bytes:
        os.link(pad, os.path.join(source, "pad.bin"))
    return env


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
    for name, label in (("live10", "sessions, 10 live daemons"), ("all1000", "sessions --all, 1,000 stored sessions")):
        v = rows[name]
        print("%-52s p50 %8.1f ms  p95 %8.1f ms" % (label, pct(v, 0.5), pct(v, 0.95)))


if __name__ == "__main__":
    main()
