#!/usr/bin/env python3
"""`ostrawind plugin list` over 20 installed packages, as a developer runs it.

Usage: bench/plugin_list_bench.py OSTRAWIND [RUNS]

The packages are the demo fixture guest (tests/plugin_fixtures/demo.wat, assembled with Debian's
wabt) with a capabilities section, each under its own name, installed with `plugin-dev install`
into a project of a private HOME and XDG tree whose user configuration allows unsigned local
packages. No daemon runs, so no package is approved: every row reads "no approval record", and
each package still goes through the approvals file's check. Per run: wall time of the whole
command, p50/p95/max of RUNS, after one warm-up run.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "plugin_fixtures")
PACKAGES = 20
# A configuration that does not load leaves the plugin settings empty, so it needs a model.
CONFIG = """providers:
  scripted:
    kind: {type: custom_open_ai_compatible}
    protocol: test
    url: "http://127.0.0.1:9"
    auth: {type: no_auth}
    test: {rules: [{matcher: {substring: x}, response: {text: y}}], default: error}
models:
  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}
plugin_trust:
  allow_unsigned_local: true
"""


def pct(values, p):
    values = sorted(values)
    return values[int(p * (len(values) - 1))]


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    if not shutil.which("wat2wasm"):
        raise SystemExit("wat2wasm not found: install Debian's wabt (scripts/install-deps)")
    root = tempfile.mkdtemp(prefix="ow-plugin-list-bench-")
    try:
        for d in ("home", "xdg/config/ostrawind", "xdg/data", "xdg/cache", "project", "work"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        with open(os.path.join(root, "xdg/config/ostrawind/config.yaml"), "w") as f:
            f.write(CONFIG)
        env = dict(os.environ)
        env.update(HOME=os.path.join(root, "home"), XDG_CONFIG_HOME=os.path.join(root, "xdg/config"),
                   XDG_DATA_HOME=os.path.join(root, "xdg/data"), XDG_CACHE_HOME=os.path.join(root, "xdg/cache"))
        env.pop("OSTRAWIND_CONFIG_PATH", None)
        env.pop("OSTRAWIND_PLUGIN_APPROVALS_DIR", None)
        work = os.path.join(root, "work")
        project = os.path.join(root, "project")
        base = os.path.join(work, "demo.wasm")
        subprocess.run(["wat2wasm", "--debug-names", os.path.join(FIXTURES, "demo.wat"), "-o", base], check=True)
        wasm = os.path.join(work, "sections.wasm")
        subprocess.run([sys.executable, os.path.join(FIXTURES, "add_sections.py"), base, wasm, "--json",
                        'ostrawind.capabilities.v1=["shell","read_files"]'], check=True)
        for i in range(PACKAGES):
            name = "bench-plugin-%02d" % i
            manifest = os.path.join(work, name + ".json")
            with open(manifest, "w") as f:
                f.write('{"name":"%s","version":"1.0.%d","description":"A benchmark plugin"}' % (name, i))
            package = os.path.join(work, name + ".ow-plugin")
            subprocess.run([sys.executable, os.path.join(FIXTURES, "make_package.py"), package, manifest, wasm],
                           check=True)
            subprocess.run([binary, "plugin-dev", "install", package], cwd=project, env=env, check=True,
                           stdout=subprocess.DEVNULL)

        def once():
            start = time.perf_counter()
            done = subprocess.run([binary, "plugin", "list"], cwd=project, env=env, capture_output=True)
            elapsed = time.perf_counter() - start
            rows = done.stdout.decode().splitlines()
            if done.returncode != 0 or len(rows) != PACKAGES + 1:
                raise SystemExit("unexpected listing (%d): %r %r" % (done.returncode, done.stdout, done.stderr))
            return elapsed

        once()
        times = [once() for _ in range(runs)]
        print("plugin list, %d packages, %d runs: p50 %.1f ms, p95 %.1f ms, max %.1f ms, mean %.1f ms" % (
            PACKAGES, runs, pct(times, 0.5) * 1e3, pct(times, 0.95) * 1e3, max(times) * 1e3,
            statistics.mean(times) * 1e3))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
