#!/usr/bin/env python3
"""GET /files on a real daemon over a generated git project of 250,000 entries.

16 requests arrive together on a cold cache: how many walks they cause (the daemon's debug log
counts "GET /files cold — building") and their latency; then warm requests one at a time (the
picker's empty-query page, a ranked query, the whole listing) with p50 and p99, and the
daemon's peak resident size.

    bench/files_route_concurrency.py --binary build-release/ostrawind [--dirs 500] [--warm 50]
"""
import argparse
import http.client
import json
import os
import secrets
import base64
import shutil
import socket
import statistics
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
    test: {rules: [{matcher: {substring: x}, response: {text: y}}], default: error}
models:
  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}
daemon:
  log_level: debug
"""


def percentile(values, p):
    ordered = sorted(values)
    return ordered[int(round(p * (len(ordered) - 1)))]


def generate(project, dirs, files_per_dir):
    subprocess.run(["git", "init", "-q", project], check=True)
    for d in range(dirs):
        sub = os.path.join(project, "mod%d" % d)
        os.makedirs(os.path.join(sub, "main"))
        for f in range(files_per_dir - 1):
            open(os.path.join(sub, "file_%d.rs" % f), "w").close()
        open(os.path.join(sub, "main", "Main.rs"), "w").close()


def spawn(binary, root):
    for d in ("home", "xdg/config", "xdg/data", "xdg/cache", "global", "logs", "cred"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    os.chmod(os.path.join(root, "cred"), 0o700)
    os.makedirs(os.path.join(root, "project", ".ostrawind"), exist_ok=True)
    with open(os.path.join(root, "project", ".ostrawind", "config.yaml"), "w") as f:
        f.write(CONFIG)
    token = base64.urlsafe_b64encode(secrets.token_bytes(32)).decode().rstrip("=")
    cred = os.path.join(root, "cred", "credential.json")
    fd = os.open(cred, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, json.dumps({"version": 1, "kind": "ostrawind-daemon-credential", "token": token}).encode())
    os.close(fd)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    port = listener.getsockname()[1]
    log = os.path.join(root, "logs", "daemon.log")
    env = {"HOME": os.path.join(root, "home"), "XDG_CONFIG_HOME": os.path.join(root, "xdg/config"),
           "XDG_DATA_HOME": os.path.join(root, "xdg/data"), "XDG_CACHE_HOME": os.path.join(root, "xdg/cache"),
           "PATH": "/usr/local/bin:/usr/bin:/bin"}
    argv = [binary, "daemon", "--listener-fd", "3", "--log-file", log, "--harness-type", "tui",
            "--sessions-dir", os.path.join(root, "sessions"), "--log-dir", os.path.join(root, "logs"),
            "--global-config-dir", os.path.join(root, "global"), "--project-dir", os.path.join(root, "project"),
            "--credential-file", cred, "--session-id", "0k3a9z-amber"]
    lfd = listener.fileno()

    def child():
        os.dup2(lfd, 3)

    # The daemon checks that its standard output is the log file it was handed.
    out = open(log, "a")
    proc = subprocess.Popen(argv, env=env, stdout=out, stderr=subprocess.STDOUT, pass_fds=(lfd,), preexec_fn=child)
    listener.close()
    return proc, port, token, log


def get(port, token, target):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    started = time.monotonic()
    conn.request("GET", target, headers={"Authorization": "Bearer " + token})
    reply = conn.getresponse()
    body = reply.read()
    elapsed = (time.monotonic() - started) * 1000
    conn.close()
    return reply.status, body, elapsed


def wait_healthy(port, token, proc, log):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            logs = os.path.dirname(log)
            text = "".join(open(os.path.join(logs, f), errors="replace").read() for f in os.listdir(logs))
            sys.exit("daemon exited with %s\n%s" % (proc.returncode, text[-3000:]))
        try:
            if get(port, token, "/health")[0] == 200:
                return
        except OSError:
            pass
        time.sleep(0.05)
    sys.exit("daemon not healthy within 60 s")


def count(log, message):
    n = 0
    with open(log, encoding="utf-8") as f:
        for line in f:
            if ('"message":"%s"' % message) in line:
                n += 1
    return n


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--dirs", type=int, default=500)
    parser.add_argument("--concurrent", type=int, default=16)
    parser.add_argument("--warm", type=int, default=50)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="ow-files-route-bench-")
    try:
        generate(os.path.join(root, "project"), args.dirs, 499)
        proc, port, token, log = spawn(os.path.abspath(args.binary), root)
        wait_healthy(port, token, proc, log)

        barrier = threading.Barrier(args.concurrent)
        results = [None] * args.concurrent

        def one(i):
            barrier.wait()
            results[i] = get(port, token, "/files")

        threads = [threading.Thread(target=one, args=(i,)) for i in range(args.concurrent)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        bodies = {r[1] for r in results}
        latencies = [r[2] for r in results]
        entries = len(json.loads(results[0][1])["files"])
        time.sleep(0.5)   # let the log writer catch up
        print("cold: %d concurrent requests, %d walk(s), %d waiter(s), identical bodies: %s, entries %d" % (
            args.concurrent, count(log, "GET /files cold \u2014 building"),
            count(log, "GET /files cold \u2014 awaiting same-key winner"), len(bodies) == 1, entries))
        print("cold latency ms: min %.0f p50 %.0f max %.0f" % (min(latencies), statistics.median(latencies),
                                                               max(latencies)))
        for label, target in (("empty query, limit 200", "/files?query=&limit=200"),
                              ("ranked query 'Main'", "/files?query=Main"),
                              ("whole listing", "/files")):
            times = []
            for _ in range(args.warm):
                status, body, ms = get(port, token, target)
                assert status == 200, body[:200]
                times.append(ms)
            print("warm %-24s p50 %7.1f ms  p99 %7.1f ms  (%d bytes)" % (label, percentile(times, 0.5),
                                                                        percentile(times, 0.99), len(body)))
        with open("/proc/%d/status" % proc.pid) as f:
            hwm = [l for l in f if l.startswith("VmHWM")][0].split()[1]
        print("daemon peak RSS: %.0f MiB" % (int(hwm) / 1024))
        proc.terminate()
        proc.wait(timeout=30)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
