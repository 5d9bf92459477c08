#!/usr/bin/env python3
"""Dynamic model catalogs at start-up, on the real executable.

1. `ostrawind new --no-attach` (spawn to the launcher's exit, the daemon ready) with one
   OpenRouter provider whose two-model catalog is served from a fresh cache, beside the same two
   models written as a static custom provider.
2. `ostrawind models` with a 500-model catalog fetched live (the cache removed before each run)
   beside the same catalog served from a fresh cache: the difference is the live resolution.

The catalog service is a python3 server on 127.0.0.1. RUNS=10 of each by default; median and p95.

    bench/dynamic_catalog_bench.py [build/ostrawind]
"""
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon  # noqa: E402

top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(top, "build", "ostrawind"))
runs = int(os.environ.get("RUNS", "10"))


def catalog(count):
    return json.dumps({"data": [{"id": "vendor/model-%03d" % i, "name": "Model %d" % i, "context_length": 200000,
                                 "top_provider": {"max_completion_tokens": 8192},
                                 "supported_parameters": ["tools", "reasoning"]} for i in range(count)]}).encode()


class Catalogs(http.server.BaseHTTPRequestHandler):
    body = catalog(2)

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(Catalogs.body)))
        self.end_headers()
        self.wfile.write(Catalogs.body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Catalogs)
threading.Thread(target=server.serve_forever, daemon=True).start()
url = "http://127.0.0.1:%d" % server.server_address[1]
cache = tempfile.mkdtemp(prefix="ow-catalog-bench-")

dynamic_config = ("providers:\n  router:\n    kind: {type: catalog, name: openrouter}\n    url: \"%s\"\n"
                  "    auth: {type: static_key, key: sk-bench}\n"
                  "modelgroups: {'ostrawind:default_model_full': router/vendor/model-000}\n" % url)
static_config = ("providers:\n  router:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
                 "    url: \"%s/v1\"\n    auth: {type: static_key, key: sk-bench}\nmodels:\n"
                 "  m000: {provider: router, provider_name: vendor/model-000, class: full, context_window: 200000}\n"
                 "  m001: {provider: router, provider_name: vendor/model-001, class: full, context_window: 200000}\n"
                 "modelgroups: {'ostrawind:default_model_full': m000}\n" % url)


def with_cache(root, env):
    env["OSTRAWIND_CACHE_PATH"] = cache


def start_seconds(config):
    started = time.perf_counter()
    daemon = Daemon(binary, config, setup=with_cache)
    elapsed = time.perf_counter() - started
    daemon.stop()
    shutil.rmtree(daemon.root, True)
    return elapsed


def report(name, seconds):
    seconds = sorted(seconds)
    p95 = seconds[min(len(seconds) - 1, int(round(0.95 * (len(seconds) - 1))))]
    print("%-44s median %8.1f ms   p95 %8.1f ms" % (name, statistics.median(seconds) * 1e3, p95 * 1e3))
    return statistics.median(seconds)


try:
    start_seconds(dynamic_config)   # fills the cache
    report("new --no-attach, static models", [start_seconds(static_config) for _ in range(runs)])
    report("new --no-attach, dynamic from fresh cache", [start_seconds(dynamic_config) for _ in range(runs)])

    Catalogs.body = catalog(500)
    home = tempfile.mkdtemp(prefix="ow-catalog-bench-home-")
    os.makedirs(os.path.join(home, "project"))
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), OSTRAWIND_CACHE_PATH=cache,
               XDG_DATA_HOME=os.path.join(home, "data"))
    config_dir = os.path.join(home, "config", "ostrawind")
    os.makedirs(config_dir)
    with open(os.path.join(config_dir, "config.yaml"), "w") as f:
        f.write(dynamic_config)

    def models_seconds(live):
        if live:
            shutil.rmtree(os.path.join(cache, "provider-catalogs"), True)
        started = time.perf_counter()
        out = subprocess.run([binary, "models"], cwd=os.path.join(home, "project"), env=env, capture_output=True, text=True)
        elapsed = time.perf_counter() - started
        if out.returncode != 0 or "router/vendor/model-499" not in out.stdout:
            raise SystemExit("models failed: %r" % out.stderr)
        return elapsed

    live = report("models, 500-model catalog fetched live", [models_seconds(True) for _ in range(runs)])
    cached = report("models, 500-model catalog from fresh cache", [models_seconds(False) for _ in range(runs)])
    print("%-44s          %8.1f ms" % ("live resolution of 500 models (difference)", (live - cached) * 1e3))
    shutil.rmtree(home, True)
finally:
    server.shutdown()
    shutil.rmtree(cache, True)
