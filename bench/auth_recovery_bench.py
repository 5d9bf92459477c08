#!/usr/bin/env python3
"""Provider rebuild after a rejected key, on a real daemon: how long the daemon takes from the
401 answer to the retried request on the rebuilt provider, and what a turn without any
authentication failure costs (run it on two binaries to compare them).

Usage: bench/auth_recovery_bench.py OSTRAWIND [RUNS] [--turns-only]

A Chat Completions server runs inside this process on 127.0.0.1 and accepts only the key it is
told to; every other key is answered with HTTP 401. The project's config.yaml names three
providers (two of them on ports nothing listens on) and the session's model on the first. Each
of RUNS (50) rounds writes a new key into config.yaml (no reload), makes the server accept only
that key, sends a prompt and takes the time from the moment the server finished writing its 401
to the moment it received the retried request. Then RUNS turns that the server accepts at once
are timed from POST /prompt to the session being idle again (five untimed turns first). Prints
p50 and p99 in milliseconds. --turns-only skips the rounds (for a binary without the rebuild).
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, chat_completion_sse, pct  # noqa: E402

accepted = ["sk-0"]
rejected_at = []
accepted_at = []


class Server(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        title = b"_infer_title" in body
        if self.headers.get("Authorization") != "Bearer " + accepted[0]:
            payload = json.dumps({"error": {"message": "bad key", "type": "invalid_request_error"}}).encode()
            self.send_response(401)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
            self.wfile.flush()
            if not title:
                rejected_at.append(time.perf_counter())
            return
        if not title:
            accepted_at.append(time.perf_counter())
        payload = chat_completion_sse("m-1")
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


def config(port, key):
    def provider(name, port, key):
        return ("  %s:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
                "    url: \"http://127.0.0.1:%d/v1\"\n    auth: {type: static_key, key: \"%s\"}\n" % (name, port, key))
    return ("providers:\n" + provider("p1", port, key) + provider("p2", 9, "sk-two") + provider("p3", 9, "sk-three") +
            "models:\n"
            "  m: {provider: p1, provider_name: m-1, class: full, context_window: 100000}\n"
            "  m2: {provider: p2, provider_name: m-2, class: full, context_window: 100000}\n"
            "  m3: {provider: p3, provider_name: m-3, class: full, context_window: 100000}\n"
            "modelgroups:\n  \"ostrawind:default_model_full\": m\n  \"ostrawind:default_model_mini\": m\n"
            "default_model: m\n")


def timed_turns(daemon, runs):
    out = []
    for i in range(runs):
        start = time.perf_counter()
        daemon.prompt("turn %d" % i)
        daemon.wait_idle()
        out.append((time.perf_counter() - start) * 1000)
    return out


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    turns_only = "--turns-only" in sys.argv
    binary = args[0]
    runs = int(args[1]) if len(args) > 1 else 50
    server = ThreadingHTTPServer(("127.0.0.1", 0), Server)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    daemon = Daemon(binary, config(port, accepted[0]))
    config_path = os.path.join(daemon.root, "project", ".ostrawind", "config.yaml")
    try:
        if not turns_only:
            gaps = []
            for i in range(runs):
                key = "sk-%d" % (i + 1)
                with open(config_path + ".tmp", "w") as f:
                    f.write(config(port, key))
                os.replace(config_path + ".tmp", config_path)
                accepted[0] = key
                rejected, answered = len(rejected_at), len(accepted_at)
                daemon.prompt("rotate %d" % i)
                daemon.wait_idle()
                if len(rejected_at) != rejected + 1 or len(accepted_at) != answered + 1:
                    raise SystemExit("round %d: %d rejected, %d accepted" %
                                     (i, len(rejected_at) - rejected, len(accepted_at) - answered))
                gaps.append((accepted_at[-1] - rejected_at[-1]) * 1000)
            print("401 answer to the retried request: p50 %.2f ms  p99 %.2f ms  (%d runs)" %
                  (pct(gaps, 0.5), pct(gaps, 0.99), runs))
        timed_turns(daemon, 5)
        turns = timed_turns(daemon, runs)
        print("turn without an authentication failure: p50 %.2f ms  p99 %.2f ms  (%d runs)" %
              (pct(turns, 0.5), pct(turns, 0.99), runs))
    finally:
        daemon.stop()


if __name__ == "__main__":
    main()
