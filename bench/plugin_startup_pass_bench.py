#!/usr/bin/env python3
"""The start-up plugin pass over 20 installed, approved small packages, until its publication
step (discovery, package reads, preparation, approval checks).

    bench/plugin_startup_pass_bench.py [--binary build/ostrawind] [--fixtures build/plugin_fixtures]
                                       [--runs 10] [--packages 20]

Makes a fresh HOME with the scripted provider and plugin_trust.allow_unsigned_local in the user
configuration, packs the wat2wasm fixture module (tests/plugin_fixtures) into N packages, installs
them with `ostrawind plugin-dev install` and records an approval for each in approvals.json. Each
run is one `ostrawind exec`, whose pass logs "plugin pass reached publication" with its
`elapsed_ms` into the run's trace.jsonl; the script checks that every package reached the
publication step (no approval failure) and prints the median and the maximum of the runs.
"""
import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
SCRIPTS = os.path.join(TOP, "tests", "plugin_fixtures")
sys.path.insert(0, HERE)
from bench_daemon import fresh_plugin_home, plugin_package_digest  # noqa: E402

CONFIG = """providers:
  scripted:
    kind: {type: custom_open_ai_compatible}
    protocol: test
    url: "http://127.0.0.1:9"
    auth: {type: no_auth}
    test:
      rules:
        - {matcher: {history_contains: "say hi"}, response: {text: "hello there"}}
      default: error
models:
  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}
plugin_trust:
  allow_unsigned_local: true
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(TOP, "build", "ostrawind"))
    ap.add_argument("--fixtures", default=os.path.join(TOP, "build", "plugin_fixtures"))
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--packages", type=int, default=20)
    args = ap.parse_args()
    _, env, project, work = fresh_plugin_home("ow_plugin_pass_bench_", CONFIG)

    module = os.path.join(work, "bundle.wasm")
    subprocess.run([sys.executable, os.path.join(SCRIPTS, "add_sections.py"), os.path.join(args.fixtures, "demo.wasm"),
                    module, "--json", 'ostrawind.capabilities.v1=["read_files"]'], check=True)
    module_bytes = open(module, "rb").read()
    approvals = {}
    for i in range(args.packages):
        name = "bench-%02d" % i
        manifest = os.path.join(work, name + ".json")
        manifest_bytes = json.dumps({"name": name, "version": "1.0.0", "description": "bench"}).encode()
        open(manifest, "wb").write(manifest_bytes)
        package = os.path.join(work, name + ".ow-plugin")
        subprocess.run([sys.executable, os.path.join(SCRIPTS, "make_package.py"), package, manifest, module], check=True)
        subprocess.run([args.binary, "plugin-dev", "install", package], cwd=project, env=env, check=True,
                       stdout=subprocess.DEVNULL)
        approvals[name] = {"plugin_name": name, "package_digest": plugin_package_digest(manifest_bytes, module_bytes),
                           "approved_capabilities": ["read_files"], "lifecycle": {"persist_across_clear": False},
                           "provenance": "unsignedLocal", "approved_at": "2026-01-01T00:00:00Z"}
    key = hashlib.sha256(os.path.realpath(project).encode()).hexdigest()[:16]
    with open(os.path.join(env["XDG_CONFIG_HOME"], "ostrawind", "projects", key, "approvals.json"), "w") as f:
        json.dump({"version": 1, "approvals": approvals}, f, indent=2)

    figures = []
    for run in range(args.runs):
        subprocess.run([args.binary, "exec", "say hi"], cwd=project, env=env, check=True, stdout=subprocess.DEVNULL)
        sessions = os.path.join(env["XDG_DATA_HOME"], "ostrawind", "sessions-v1")
        traces = sorted((os.path.join(sessions, s, "trace.jsonl") for s in os.listdir(sessions)),
                        key=os.path.getmtime)
        elapsed = None
        for line in open(traces[-1]):
            record = json.loads(line)
            fields = record.get("fields", {})
            if fields.get("message") == "plugin pass reached publication":
                if int(fields["ready"]) != args.packages:
                    sys.exit("only %s of %d packages reached publication" % (fields["ready"], args.packages))
                elapsed = int(fields["elapsed_ms"])
        if elapsed is None:
            sys.exit("no publication step in " + traces[-1])
        figures.append(elapsed)
    print("plugin start-up pass over %d approved packages until publication: median %d ms, max %d ms (%d runs; "
          "target < 500 ms)" % (args.packages, statistics.median(figures), max(figures), len(figures)))


if __name__ == "__main__":
    main()
