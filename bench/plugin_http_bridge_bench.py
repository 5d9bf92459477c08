#!/usr/bin/env python3
"""One JSON request through the plugin HTTP bridge to a C-guest plugin and back, on loopback.

    bench/plugin_http_bridge_bench.py [--binary build/ostrawind] [--fixtures build/plugin_fixtures]
                                      [--requests 2000] [--warmup 100]

Makes a fresh HOME with the scripted provider and plugin_trust.allow_unsigned_local in the user
configuration, packs tests/plugin_fixtures/c/demo_http_guest.c's module (build it with
`scripts/build --target ow_plugin_fixtures`) as the plugin `demo` holding serve_http, installs it
with `ostrawind plugin-dev install`, records its approval in approvals.json and starts a daemon
with `ostrawind new --no-attach`. Once GET /plugins/demo/openapi.json answers 200, it sends
GET /plugins/demo/http/items/42 with a declared header over one keep-alive connection (http.client)
and times each request from sending it to the end of the answer's body: the route, the request
checks, the approval re-read from disk, the owner lease, the guest's callback on the blocking pool
and the response checks. Prints p50 and p99 (target: p50 under 5 ms).
"""
import argparse
import hashlib
import http.client
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
SCRIPTS = os.path.join(TOP, "tests", "plugin_fixtures")
sys.path.insert(0, HERE)
from bench_daemon import fresh_plugin_home, pct, plugin_package_digest, scripted_config  # noqa: E402

CONFIG = scripted_config() + "plugin_trust:\n  allow_unsigned_local: true\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(TOP, "build", "ostrawind"))
    ap.add_argument("--fixtures", default=os.path.join(TOP, "build", "plugin_fixtures"))
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--warmup", type=int, default=100)
    args = ap.parse_args()
    root, env, project, work = fresh_plugin_home("ow_plugin_http_bench_", CONFIG)

    module = os.path.join(work, "demo.wasm")
    subprocess.run([sys.executable, os.path.join(SCRIPTS, "add_sections.py"),
                    os.path.join(args.fixtures, "demo_http_guest.wasm"), module,
                    "--json", 'ostrawind.capabilities.v1=["serve_http"]'], check=True)
    manifest = os.path.join(work, "demo.json")
    manifest_bytes = json.dumps({"name": "demo", "version": "1.0.0", "description": "bench"}).encode()
    open(manifest, "wb").write(manifest_bytes)
    package = os.path.join(work, "demo.ow-plugin")
    subprocess.run([sys.executable, os.path.join(SCRIPTS, "make_package.py"), package, manifest, module], check=True)
    subprocess.run([args.binary, "plugin-dev", "install", package], cwd=project, env=env, check=True,
                   stdout=subprocess.DEVNULL)
    approvals = {"demo": {"plugin_name": "demo", "package_digest": plugin_package_digest(manifest_bytes, open(module, "rb").read()),
                          "approved_capabilities": ["serve_http"], "lifecycle": {"persist_across_clear": False},
                          "provenance": "unsignedLocal", "approved_at": "2026-01-01T00:00:00Z"}}
    key = hashlib.sha256(os.path.realpath(project).encode()).hexdigest()[:16]
    with open(os.path.join(env["XDG_CONFIG_HOME"], "ostrawind", "projects", key, "approvals.json"), "w") as f:
        json.dump({"version": 1, "approvals": approvals}, f, indent=2)

    out = subprocess.run([args.binary, "new", "--no-attach"], cwd=project, env=env, capture_output=True, text=True)
    m = re.match(r"session_id=(\S+) port=(\d+)\n", out.stdout)
    if not m:
        sys.exit("unexpected output: %r %r" % (out.stdout, out.stderr))
    sid, port = m.group(1), int(m.group(2))
    record = None
    for dirpath, _, names in os.walk(root):
        if os.path.basename(dirpath) == sid and "record.json" in names:
            record = json.load(open(os.path.join(dirpath, "record.json")))
    token = json.load(open(record["credential_file_path"]))["token"]
    headers = {"Authorization": "Bearer " + token, "X-Trace": "bench"}
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        deadline = time.time() + 60
        while True:
            conn.request("GET", "/plugins/demo/openapi.json", headers=headers)
            answer = conn.getresponse()
            answer.read()
            if answer.status == 200:
                break
            if time.time() > deadline:
                sys.exit("the plugin never served its document (last status %d)" % answer.status)
            time.sleep(0.05)

        figures = []
        for i in range(args.warmup + args.requests):
            started = time.perf_counter()
            conn.request("GET", "/plugins/demo/http/items/42", headers=headers)
            answer = conn.getresponse()
            body = answer.read()
            elapsed = time.perf_counter() - started
            if answer.status != 200 or b'"id":"42"' not in body:
                sys.exit("unexpected answer %d: %r" % (answer.status, body[:200]))
            if i >= args.warmup:
                figures.append(elapsed * 1000.0)
        print("plugin HTTP bridge, one JSON GET to the guest and back over keep-alive loopback: p50 %.2f ms, "
              "p99 %.2f ms, mean %.2f ms (%d requests after %d warm-up; target p50 < 5 ms)"
              % (pct(figures, 0.5), pct(figures, 0.99), statistics.mean(figures), len(figures), args.warmup))
    finally:
        try:
            os.kill(record["pid"], signal.SIGTERM)
        except ProcessLookupError:
            pass


if __name__ == "__main__":
    main()
