#!/usr/bin/env python3
"""POST /compact on a resumed 5,000-record session of a Codex model that compacts natively, to its
compaction_complete.

Usage: bench/native_compact_bench.py OSTRAWIND_E2E SEED [RUNS] [RECORDS]

OSTRAWIND_E2E is the test build of the executable (`ostrawind-e2e`): only it lets a provider at
a local address count as the Codex service (OW_E2E_NATIVE_PRESET_URL). SEED is the
ow_generated_session_seed driver (bench/generated_session_seed.cpp), which writes the generated
history of the history benchmarks (user turns, tool uses, 2 KiB tool results and reminders, about
2 KB a record) and its metadata into a private sessions folder.

Per run: a fresh tree, RECORDS (5000) seeded records, a token file naming an account, the `codex`
catalog provider in the user layer pointed at a fake Responses service on 127.0.0.1 (this
script's own server: it inflates the zstd bodies with the zstd tool and answers the compaction
trigger with one opaque item), `ostrawind continue --no-attach` on the session; then the wall
time from sending POST /compact to reading compaction_complete on /events, and the fake
service's own time over the same interval (from reading a request's headers to the last byte of
its answer). The daemon's time is the first minus the second.

The certified Codex window is 372,000 tokens (OW_BENCH_CONTEXT_WINDOW changes the configured one,
which then no longer counts as certified), and the 5,000 generated records estimate about 1.05 M
tokens: there the native attempt stops at its preflight and the run times that attempt and the
text summary that follows it (`fallback` true). With RECORDS 1500 (about 315,000 tokens) the
compaction is native; such a run fails unless exactly one trigger reached the service and the
boundary is in log.jsonl.
"""
import datetime
import http.server
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon  # noqa: E402

TESTDATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "providers", "testdata")


def capture(name):
    with open(os.path.join(TESTDATA, name), encoding="utf-8-sig") as f:
        return f.read().encode()


class FakeResponses(http.server.ThreadingHTTPServer):
    """The Responses service: the trigger gets one opaque compaction item, any other request a
    plain streamed answer. `spans` holds (start, end) of every request served."""

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.compaction, self.text = capture("responses_compaction.sse"), capture("responses_text.sse")
        self.spans, self.triggers = [], 0
        self.lock = threading.Lock()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def url(self):
        return "http://127.0.0.1:%d" % self.server_address[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        start = time.perf_counter()
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.headers.get("Content-Encoding") == "zstd":
            body = subprocess.run(["zstd", "-dcq"], input=body, capture_output=True, check=True).stdout
        trigger = b'"type":"compaction_trigger"' in body
        answer = self.server.compaction if trigger else self.server.text
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
        self.wfile.flush()
        with self.server.lock:
            self.server.spans.append((start, time.perf_counter()))
            self.server.triggers += trigger


def stamp(at):
    return at.strftime("%Y-%m-%dT%H:%M:%SZ")


def config(url, window):
    return ("providers:\n  codex:\n    kind: {type: catalog, name: codex}\n    url: \"%s\"\n"
            "    auth: {type: codex_device, profile: work}\n"
            "models:\n  model-x: {provider: codex, provider_name: gpt-5.6-sol, class: full, context_window: %d,"
            " compaction_strategy: native}\n"
            "modelgroups: {'ostrawind:default_model_full': model-x}\n"
            "daemon:\n  cache_warming: never\n" % (url, window))


class NativeDaemon(Daemon):
    """The daemon of `ostrawind continue --no-attach` on a seeded session, compacting natively."""

    def __init__(self, binary, seed, records, server, window):
        self.root = tempfile.mkdtemp(prefix="ow-native-compact-bench-")
        env = dict(os.environ, OW_E2E_NATIVE_PRESET_URL=server.url())
        env.pop("TMUX", None)
        for d in ("home", "xdg/config/ostrawind", "xdg/data/ostrawind/auth/codex", "xdg/cache", "project/.ostrawind"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        os.chmod(os.path.join(self.root, "xdg/data/ostrawind/auth"), 0o700)
        os.chmod(os.path.join(self.root, "xdg/data/ostrawind/auth/codex"), 0o700)
        with open(os.path.join(self.root, "xdg/config/ostrawind/config.yaml"), "w") as f:
            f.write(config(server.url(), window))
        now = datetime.datetime.now(datetime.timezone.utc)
        token = {"version": 1, "issuer": "https://auth.codex.invalid", "client_id": "app_bench",
                 "account_id": "acct-bench", "plan_type": "pro", "is_fedramp_account": False,
                 "access_token": "access-bench", "access_token_expires_at": stamp(now + datetime.timedelta(hours=1)),
                 "refresh_token": "refresh-bench", "refresh_token_expires_at": None, "last_refresh": stamp(now)}
        token_file = os.path.join(self.root, "xdg/data/ostrawind/auth/codex/work.json")
        with open(os.open(token_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            json.dump(token, f)
        env.update(HOME=os.path.join(self.root, "home"), XDG_CONFIG_HOME=os.path.join(self.root, "xdg/config"),
                   XDG_DATA_HOME=os.path.join(self.root, "xdg/data"), XDG_CACHE_HOME=os.path.join(self.root, "xdg/cache"))
        project = os.path.join(self.root, "project")
        sessions = os.path.join(self.root, "sessions")
        seeded = subprocess.run([seed, sessions, project, str(records)], capture_output=True, text=True, check=True)
        sid = seeded.stdout.split()[0]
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

    def record_types(self):
        with open(os.path.join(self.session_dir, "log.jsonl"), encoding="utf-8") as f:
            return [json.loads(line).get("message", {}).get("type") for line in f if line.strip()]


def native_required_ok(records, event):
    """Only a session over the certified window (about 1,500 records; 5,000 estimate 1.05 M tokens)
    may end in the text summary, and then only as the fallback of a native attempt."""
    return records > 1500 and event.get("method") == "text" and event.get("fallback") is True


def one_run(binary, seed, records, window):
    server = FakeResponses()
    daemon = NativeDaemon(binary, seed, records, server, window)
    try:
        daemon.follow_events()
        daemon.wait_idle()
        start = time.perf_counter()
        status, body = daemon.request("POST", "/compact", "{}")
        if status != 202:
            raise SystemExit("POST /compact answered %d: %r" % (status, body))
        at, event = daemon.next_event(lambda e: e.get("type") in ("compaction_complete", "compaction_failed"),
                                      timeout=300)
        if event.get("type") != "compaction_complete":
            raise SystemExit("the compaction failed: %r" % event)
        with server.lock:
            fake = sum(min(end, at) - max(begin, start) for begin, end in server.spans if end > start and begin < at)
            triggers = server.triggers
        method = event.get("method")
        if method == "native" and (triggers != 1 or "native_compaction_boundary_v1" not in daemon.record_types()):
            raise SystemExit("%d compaction triggers, or no native boundary in log.jsonl" % triggers)
        if method != "native" and not native_required_ok(records, event):
            raise SystemExit("the compaction was not native: %r" % event)
        return {"wall_ms": (at - start) * 1e3, "fake_ms": fake * 1e3, "method": method}
    finally:
        daemon.stop()
        time.sleep(0.5)
        server.shutdown()
        shutil.rmtree(daemon.root, ignore_errors=True)


def pct(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    binary = os.path.abspath(sys.argv[1])
    seed = os.path.abspath(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    records = int(sys.argv[4]) if len(sys.argv) > 4 else 5000
    window = int(os.environ.get("OW_BENCH_CONTEXT_WINDOW", "372000"))
    own = []
    for _ in range(runs):
        r = one_run(binary, seed, records, window)
        own.append(r["wall_ms"] - r["fake_ms"])
        print("run: POST /compact -> compaction_complete (%s) %.1f ms, fake service %.1f ms, daemon %.1f ms"
              % (r["method"], r["wall_ms"], r["fake_ms"], own[-1]), flush=True)
    print("POST /compact (%d records, context window %d), daemon's own time: median %.1f ms, p95 %.1f ms, "
          "min %.1f ms, max %.1f ms over %d runs" % (records, window, statistics.median(own), pct(own, 95), min(own),
                                                     max(own), len(own)))


if __name__ == "__main__":
    main()
