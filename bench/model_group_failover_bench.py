#!/usr/bin/env python3
"""Model-group failover on a real daemon: how long the daemon takes from a candidate's failing
answer to the next candidate's request, and what a turn on a one-model group costs against the
same model on its own.

Usage: bench/model_group_failover_bench.py OSTRAWIND [RUNS]

Two Chat Completions servers run inside this process on 127.0.0.1: `a` answers every request
with HTTP 500, `b` streams a short answer. The daemon (`ostrawind new --no-attach`,
`daemon.retry.max_retries: 0`) serves the group `pair` (a, then b). Each of RUNS (100) rounds puts
the session on the group's first candidate (POST /model a, b, then @mg:pair), sends a prompt
and takes the time from the moment server a finished writing its 500 to the moment server b
received the next request. Then RUNS turns on `@mg:solo` (b alone) and RUNS on `b` are timed
from POST /prompt to the session being idle again (five untimed turns before each). Prints p50 and p99 in milliseconds.
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, chat_completion_sse, pct  # noqa: E402

failed_at = []
asked_at = []


def is_title_request(body):
    return b"_infer_title" in body


class Failing(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        payload = json.dumps({"error": {"message": "scripted failure", "type": "server_error"}}).encode()
        self.send_response(500)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)
        self.wfile.flush()
        if not is_title_request(body):
            failed_at.append(time.perf_counter())


class Answering(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if not is_title_request(body):
            asked_at.append(time.perf_counter())
        payload = chat_completion_sse("b-1")
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


def serve(handler):
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def provider(name, port):
    return ("  %s:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
            "    url: \"http://127.0.0.1:%d/v1\"\n    auth: {type: static_key, key: \"sk-bench\"}\n" % (name, port))


def switch(daemon, model, already_ok=False):
    status, body = daemon.request("POST", "/model", json.dumps({"model": model}))
    if status != 200 and not (already_ok and status == 409):
        raise SystemExit("POST /model %s answered %d: %r" % (model, status, body))


def timed_turns(daemon, runs):
    out = []
    for i in range(runs):
        start = time.perf_counter()
        daemon.prompt("turn %d" % i)
        daemon.wait_idle()
        out.append((time.perf_counter() - start) * 1000)
    return out


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    a, b = serve(Failing), serve(Answering)
    config = ("providers:\n" + provider("pa", a) + provider("pb", b) +
              "models:\n"
              "  a: {provider: pa, provider_name: a-1, class: full, context_window: 100000}\n"
              "  b: {provider: pb, provider_name: b-1, class: full, context_window: 100000}\n"
              "modelgroups:\n  pair: [a, b]\n  solo: [b]\n  \"ostrawind:default_model_mini\": b\n  \"ostrawind:default_model_full\": a\n"
              "default_model: \"@mg:pair\"\n"
              "daemon:\n  retry: {max_retries: 0}\n")
    daemon = Daemon(binary, config)
    try:
        gaps = []
        for i in range(runs):
            # Off the group, onto b (a switch from a to the group would change nothing), then
            # back at the group's start.
            if i > 0:
                switch(daemon, "a")
            switch(daemon, "b")
            switch(daemon, "@mg:pair")
            failed, asked = len(failed_at), len(asked_at)
            daemon.prompt("fail over %d" % i)
            daemon.wait_idle()
            if len(failed_at) != failed + 1 or len(asked_at) != asked + 1:
                raise SystemExit("round %d: a answered %d, b was asked %d times" %
                                 (i, len(failed_at) - failed, len(asked_at) - asked))
            gaps.append((asked_at[-1] - failed_at[-1]) * 1000)
        print("failing answer to next candidate's request: p50 %.2f ms  p99 %.2f ms  (%d runs)" %
              (pct(gaps, 0.5), pct(gaps, 0.99), runs))

        switch(daemon, "a")
        switch(daemon, "b")
        timed_turns(daemon, 5)
        single = timed_turns(daemon, runs)
        switch(daemon, "a")
        switch(daemon, "@mg:solo")
        timed_turns(daemon, 5)
        group = timed_turns(daemon, runs)
        print("turn on a one-model group:  p50 %.2f ms  p99 %.2f ms" % (pct(group, 0.5), pct(group, 0.99)))
        print("turn on the model alone:    p50 %.2f ms  p99 %.2f ms" % (pct(single, 0.5), pct(single, 0.99)))
    finally:
        daemon.stop()


if __name__ == "__main__":
    main()
