"""GET /plugins on a real daemon whose start-up pass loaded ten installed, approved plugins (the
C guest tests/plugin_fixtures/c/notes_guest.c with its two declared tools in each package), once
with the approval store at its default place and once moved by OSTRAWIND_PLUGIN_APPROVALS_DIR
(the route then also resolves the store on the blocking pool for its fingerprint). Prints the
request's p50 and p99 for both.

Usage: python3 bench/plugins_route_bench.py build/ostrawind [requests] [fixtures dir]
"""
import hashlib
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
SCRIPTS = os.path.join(TOP, "tests", "plugin_fixtures")
sys.path.insert(0, HERE)
from bench_daemon import Daemon, pct, plugin_package_digest, scripted_config  # noqa: E402

PLUGINS = 10
TOOLS = '[{"name":"lookup","description":"Looks a note up","input_schema":{"type":"object"}},' \
        '{"name":"spin","description":"Never returns","input_schema":{"type":"object"}}]'



def installer(binary, fixtures, moved_store):
    """The setup that installs the packages and records their approvals before the daemon starts."""
    def setup(root, env):
        env.pop("TMUX", None)
        if moved_store:
            env["OSTRAWIND_PLUGIN_APPROVALS_DIR"] = os.path.join(root, "approvals")
        else:
            env.pop("OSTRAWIND_PLUGIN_APPROVALS_DIR", None)
        project = os.path.join(root, "project")
        work = os.path.join(root, "work")
        os.makedirs(work, exist_ok=True)
        module = os.path.join(work, "bundle.wasm")
        subprocess.run([sys.executable, os.path.join(SCRIPTS, "add_sections.py"),
                        os.path.join(fixtures, "notes_guest.wasm"), module, "--json",
                        'ostrawind.capabilities.v1=["read_files"]', "ostrawind.tools.v1=" + TOOLS], check=True)
        module_bytes = open(module, "rb").read()
        approvals = {}
        for i in range(PLUGINS):
            name = "bench-%02d" % i
            manifest = os.path.join(work, name + ".json")
            manifest_bytes = json.dumps({"name": name, "version": "1.0.0", "description": "bench"}).encode()
            open(manifest, "wb").write(manifest_bytes)
            package = os.path.join(work, name + ".ow-plugin")
            subprocess.run([sys.executable, os.path.join(SCRIPTS, "make_package.py"), package, manifest, module],
                           check=True)
            subprocess.run([binary, "plugin-dev", "install", package], cwd=project, env=env, check=True,
                           stdout=subprocess.DEVNULL)
            approvals[name] = {"plugin_name": name, "package_digest": plugin_package_digest(manifest_bytes, module_bytes),
                               "approved_capabilities": ["read_files"], "lifecycle": {"persist_across_clear": False},
                               "provenance": "unsignedLocal", "approved_at": "2026-01-01T00:00:00Z"}
        key = hashlib.sha256(os.path.realpath(project).encode()).hexdigest()[:16]
        store = env["OSTRAWIND_PLUGIN_APPROVALS_DIR"] if moved_store else \
            os.path.join(root, "xdg", "config", "ostrawind", "projects")
        os.makedirs(os.path.join(store, key), exist_ok=True)
        with open(os.path.join(store, key, "approvals.json"), "w") as f:
            json.dump({"version": 1, "approvals": approvals}, f, indent=2)
    return setup


def measure(binary, fixtures, runs, moved_store):
    user = scripted_config() + "plugin_trust:\n  allow_unsigned_local: true\ndaemon:\n  cache_warming: never\n"
    daemon = Daemon(binary, "{}\n", prefix="ow-plugins-route-bench-", user_config=user,
                    setup=installer(binary, fixtures, moved_store))
    try:
        deadline = time.time() + 60
        while True:
            status, body = daemon.request("GET", "/plugins")
            if status != 200:
                raise SystemExit("GET /plugins answered %d: %r" % (status, body))
            listed = json.loads(body)
            if len(listed["plugins"]) == PLUGINS:
                break
            if time.time() > deadline:
                raise SystemExit("only %d of %d plugins were published" % (len(listed["plugins"]), PLUGINS))
            time.sleep(0.05)
        if any(p["state"] != "ready" or len(p["tool_names"]) != 2 for p in listed["plugins"]):
            raise SystemExit("a plugin is not ready with its two tools: %r" % listed)
        if moved_store != ("approval_path_fingerprint" in listed):
            raise SystemExit("unexpected fingerprint presence: %r" % listed)
        times = []
        for _ in range(runs):
            started = time.perf_counter()
            status, _ = daemon.request("GET", "/plugins")
            times.append(time.perf_counter() - started)
            if status != 200:
                raise SystemExit("GET /plugins answered %d" % status)
        return pct(times, 0.5) * 1e3, pct(times, 0.99) * 1e3
    finally:
        daemon.stop()


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    fixtures = sys.argv[3] if len(sys.argv) > 3 else os.path.join(os.path.dirname(os.path.abspath(binary)),
                                                                   "plugin_fixtures")
    for moved_store, label in ((False, "default approval store"), (True, "OSTRAWIND_PLUGIN_APPROVALS_DIR set")):
        p50, p99 = measure(binary, fixtures, runs, moved_store)
        print("GET /plugins with %d loaded plugins, %s, %d requests: p50 %.2f ms, p99 %.2f ms"
              % (PLUGINS, label, runs, p50, p99))


if __name__ == "__main__":
    main()
