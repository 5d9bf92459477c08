#!/usr/bin/env python3
"""POST /clear on a resumed 100,000-record session whose three sub-agents have finished.

Usage: bench/clear_route_bench.py OSTRAWIND SEED [RUNS] [RECORDS] [PLUGINS]

SEED is the ow_generated_session_seed driver (bench/generated_session_seed.cpp), which writes the
generated history of the history benchmarks (user turns, tool uses, 2 KiB tool results and
reminders, about 2 KB a record) and its metadata into a private sessions folder. Per run: a fresh
tree, RECORDS (100000) seeded records, `ostrawind continue --no-attach` on them, one prompt that
launches three sub-agents whose model answers at once, the three `subagent_completed` events and
an idle session; then the wall time of POST /clear from sending it to its 200, and the
`context_cleared` fencepost checked at the end of log.jsonl. The sub-agents are finished before
the clear, so its wait for them settles at once; the figure is the clear's own work (the
fencepost's append, the state reset, the reminder, the plugin step, the stable-usage estimate
over the history and the events).

With PLUGINS (10 for the plugin figure, on a small session: RECORDS 1000), each run also times
the clear with that many installed and approved plugins loaded (the C guest
tests/plugin_fixtures/c/notes_guest.c, none persisting across clears, so the clear makes each a
fresh instance), next to the same session without plugins. The guest comes from the build's
plugin_fixtures folder beside OSTRAWIND.
"""
import hashlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, plugin_package_digest  # noqa: E402

SCRIPTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "plugin_fixtures")
TOOLS = '[{"name":"counter","description":"Counts its calls","input_schema":{"type":"object"}}]'

DEFINITION = ("---\nname: reviewer\ndescription: Reviews.\nostrawind:\n  tools: [file_read]\n  model: small\n---\n"
              "Review what the task names.\n")

CONFIG = ("providers:\n  scripted:\n    kind: {type: custom_open_ai_compatible}\n    protocol: test\n"
          "    url: \"http://127.0.0.1:9\"\n    auth: {type: no_auth}\n    test:\n      rules:\n"
          "        - {matcher: {model: small}, response: {text: reviewed}}\n"
          "        - {matcher: {substring: \"start reviewers\"}, count: 1, response: {tool_use: {calls: [{id: s1, "
          "name: subagent, input: {subagent_type: reviewer, prompt: \"Read notes.txt.\", count: 3}}]}}}\n"
          "      default: {ignore: {text: noted}}\nmodels:\n"
          "  wide: {provider: scripted, provider_name: wide-1, class: full, context_window: 1000000000}\n"
          "  small: {provider: scripted, provider_name: small-1, class: mini, context_window: 100000}\n")


def install_plugins(binary, env, project, work, plugins):
    """Installs `plugins` packages of the notes guest and records their approvals, as a developer
    who approved them earlier would have them."""
    fixtures = os.path.join(os.path.dirname(binary), "plugin_fixtures")
    os.makedirs(work, exist_ok=True)
    module = os.path.join(work, "bundle.wasm")
    subprocess.run([sys.executable, os.path.join(SCRIPTS, "add_sections.py"), os.path.join(fixtures, "notes_guest.wasm"),
                    module, "--json", 'ostrawind.capabilities.v1=["read_files"]', "ostrawind.tools.v1=" + TOOLS],
                   check=True)
    module_bytes = open(module, "rb").read()
    approvals = {}
    for i in range(plugins):
        name = "bench-%02d" % i
        manifest = os.path.join(work, name + ".json")
        manifest_bytes = json.dumps({"name": name, "version": "1.0.0", "description": "bench"}).encode()
        open(manifest, "wb").write(manifest_bytes)
        package = os.path.join(work, name + ".ow-plugin")
        subprocess.run([sys.executable, os.path.join(SCRIPTS, "make_package.py"), package, manifest, module], check=True)
        subprocess.run([binary, "plugin-dev", "install", package], cwd=project, env=env, check=True,
                       stdout=subprocess.DEVNULL)
        approvals[name] = {"plugin_name": name, "package_digest": plugin_package_digest(manifest_bytes, module_bytes),
                           "approved_capabilities": ["read_files"], "lifecycle": {"persist_across_clear": False},
                           "provenance": "unsignedLocal", "approved_at": "2026-01-01T00:00:00Z"}
    key = hashlib.sha256(os.path.realpath(project).encode()).hexdigest()[:16]
    store = os.path.join(env["XDG_CONFIG_HOME"], "ostrawind", "projects", key)
    os.makedirs(store, exist_ok=True)
    with open(os.path.join(store, "approvals.json"), "w") as f:
        json.dump({"version": 1, "approvals": approvals}, f, indent=2)


class ResumedDaemon(Daemon):
    """The daemon of `ostrawind continue --no-attach` on a seeded session."""

    def __init__(self, binary, seed, records, plugins=0):
        import tempfile
        self.root = tempfile.mkdtemp(prefix="ow-clear-bench-")
        env = dict(os.environ)
        env.pop("TMUX", None)
        env.pop("OSTRAWIND_PLUGIN_APPROVALS_DIR", None)
        for d in ("home", "xdg/config/ostrawind", "xdg/data", "xdg/cache", "project/.ostrawind/subagents"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        project = os.path.join(self.root, "project")
        for path, text in ((".ostrawind/subagents/reviewer.md", DEFINITION), ("notes.txt", "a note\n")):
            with open(os.path.join(project, path), "w") as f:
                f.write(text)
        # The configuration in the user layer; an unsigned package loads only with its consent.
        with open(os.path.join(self.root, "xdg/config/ostrawind/config.yaml"), "w") as f:
            f.write(CONFIG + "plugin_trust:\n  allow_unsigned_local: true\n")
        env.update(HOME=os.path.join(self.root, "home"), XDG_CONFIG_HOME=os.path.join(self.root, "xdg/config"),
                   XDG_DATA_HOME=os.path.join(self.root, "xdg/data"), XDG_CACHE_HOME=os.path.join(self.root, "xdg/cache"))
        self.plugins = plugins
        if plugins:
            install_plugins(binary, env, project, os.path.join(self.root, "work"), plugins)
        sessions = os.path.join(self.root, "sessions")
        seeded = subprocess.run([seed, sessions, project, str(records)], capture_output=True, text=True, check=True)
        sid, self.log_bytes = seeded.stdout.split()[0], int(seeded.stdout.split()[1])
        out = subprocess.run([binary, "continue", "--no-attach", "--sessions-dir", sessions, sid],
                             cwd=project, env=env, capture_output=True, text=True)
        m = re.match(r"session_id=(\S+) port=(\d+)\n", out.stdout)
        if not m:
            raise SystemExit("unexpected output: %r %r" % (out.stdout, out.stderr))
        self.port = int(m.group(2))
        self.session_dir = None
        for dirpath, _, names in os.walk(self.root):
            if os.path.basename(dirpath) == sid and "record.json" in names:
                with open(os.path.join(dirpath, "record.json")) as f:
                    record = json.load(f)
            if "log.jsonl" in names:
                self.session_dir = dirpath
        self.pid = record["pid"]
        with open(record["credential_file_path"]) as f:
            self.token = json.load(f)["token"]
        self.conn = self.connect()
        self.events = None

    def wait_plugins(self):
        """Until GET /plugins lists every installed plugin ready."""
        deadline = time.time() + 120
        while True:
            status, body = self.request("GET", "/plugins")
            listed = json.loads(body)["plugins"] if status == 200 else []
            if len(listed) == self.plugins and all(p["state"] == "ready" for p in listed):
                return
            if time.time() > deadline:
                raise SystemExit("only %d of %d plugins were published: %r" % (len(listed), self.plugins, body))
            time.sleep(0.05)

    def last_log_record(self):
        with open(os.path.join(self.session_dir, "log.jsonl"), "rb") as f:
            f.seek(max(0, os.path.getsize(f.name) - 65536))
            lines = f.read().splitlines()
        return [json.loads(line) for line in lines[1:] if line.strip()]


def one_run(binary, seed, records, plugins=0):
    daemon = ResumedDaemon(binary, seed, records, plugins)
    try:
        daemon.follow_events()
        if plugins:
            daemon.wait_plugins()
        daemon.wait_idle()
        daemon.prompt("start reviewers")
        for _ in range(3):
            daemon.next_event(lambda e: e.get("type") == "subagent_completed", timeout=300)
        daemon.next_event(lambda e: e.get("type") == "turn_outcome_v1", timeout=300)
        daemon.wait_idle()
        time.sleep(0.5)
        start = time.perf_counter()
        status, body = daemon.request("POST", "/clear", "{}")
        wall = time.perf_counter() - start
        if status != 200:
            raise SystemExit("POST /clear answered %d: %r" % (status, body))
        daemon.next_event(lambda e: e.get("type") == "context_cleared", timeout=60)
        tail = [r.get("message", r).get("type") for r in daemon.last_log_record()]
        if "context_cleared" not in tail:
            raise SystemExit("no context_cleared fencepost at the end of the log: %r" % tail[-5:])
        if plugins:
            # Every plugin was made afresh: the clear published the next generation of each.
            status, body = daemon.request("GET", "/plugins")
            if status != 200 or len(json.loads(body)["plugins"]) != plugins:
                raise SystemExit("the plugins are gone after the clear: %r" % body)
        return {"log_bytes": daemon.log_bytes, "wall_ms": wall * 1e3}
    finally:
        daemon.stop()
        time.sleep(0.5)
        shutil.rmtree(daemon.root, ignore_errors=True)


def main():
    binary = os.path.abspath(sys.argv[1])
    seed = os.path.abspath(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    records = int(sys.argv[4]) if len(sys.argv) > 4 else 100000
    plugins = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    counts = [0, plugins] if plugins else [0]
    walls = {count: [] for count in counts}
    for _ in range(runs):
        for count in counts:
            r = one_run(binary, seed, records, count)
            print("run: %d records, log %d bytes, %d plugins: POST /clear %.1f ms"
                  % (records, r["log_bytes"], count, r["wall_ms"]), flush=True)
            walls[count].append(r["wall_ms"])
    for count in counts:
        w = walls[count]
        print("POST /clear (%d records, 3 finished sub-agents, %d loaded plugins): median %.1f ms, min %.1f ms, "
              "max %.1f ms over %d runs" % (records, count, statistics.median(w), min(w), max(w), len(w)))


if __name__ == "__main__":
    main()
