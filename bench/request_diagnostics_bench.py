#!/usr/bin/env python3
"""Provider request diagnostics on a real daemon: what describing each request costs a turn, with
the diagnostics off and on, over a history of about 1 MB.

Usage: bench/request_diagnostics_bench.py OSTRAWIND [RUNS]

A Messages server runs inside this process on 127.0.0.1 and answers every request with a short
text. For each setting (`daemon.logging.provider_request_diagnostics` off, then on) a fresh daemon
gets ten 100 kB prompts first (a history of about 1 MB, each request then about 1 MB and measured
on the blocking pool), then RUNS (30) short prompts are timed from POST /prompt to the session
being idle again. Prints p50 and p99 in milliseconds, the request size the server saw and, with
the diagnostics on, how long describing a request took (`diagnostics_prepare_ms` of the log).
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, pct  # noqa: E402

sizes = []


def answer():
    def event(name, body):
        return "event: %s\ndata: %s\n\n" % (name, json.dumps(body))
    return (event("message_start", {"type": "message_start", "message": {
        "id": "msg_1", "type": "message", "role": "assistant", "model": "m-1", "content": [], "stop_reason": None,
        "stop_sequence": None, "usage": {"input_tokens": 10, "output_tokens": 1}}}) +
        event("content_block_start", {"type": "content_block_start", "index": 0,
                                      "content_block": {"type": "text", "text": ""}}) +
        event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                      "delta": {"type": "text_delta", "text": "ok"}}) +
        event("content_block_stop", {"type": "content_block_stop", "index": 0}) +
        event("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                                "usage": {"output_tokens": 1}}) +
        event("message_stop", {"type": "message_stop"})).encode()


class Server(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if b"_infer_title" not in body:
            sizes.append(len(body))
        payload = answer()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


def config(port, diagnostics):
    return ("providers:\n  fake:\n    kind: {type: custom_anthropic_compatible}\n    protocol: anthropic_messages\n"
            "    url: \"http://127.0.0.1:%d\"\n    auth: {type: static_key, key: \"sk-bench\"}\n"
            "models:\n  m: {provider: fake, provider_name: m-1, class: full, context_window: 2000000}\n"
            "daemon:\n  logging: {provider_request_diagnostics: %s}\n" % (port, "true" if diagnostics else "false"))


def prepare_ms(root):
    """diagnostics_prepare_ms of every "provider request diagnostics" line the daemon logged."""
    out = []
    for dirpath, _, names in os.walk(root):
        for name in names:
            if not name.endswith(".log"):
                continue
            with open(os.path.join(dirpath, name), errors="replace") as f:
                for line in f:
                    if '"provider request diagnostics"' in line and "diagnostics_prepare_ms" in line:
                        out.append(json.loads(line)["fields"]["diagnostics_prepare_ms"])
    return out


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    server = ThreadingHTTPServer(("127.0.0.1", 0), Server)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    for diagnostics in (False, True):
        daemon = Daemon(binary, config(port, diagnostics))
        try:
            for i in range(10):
                daemon.prompt(("%d " % i) + "lorem ipsum dolor sit amet " * 3700)
                daemon.wait_idle()
            times = []
            for i in range(runs):
                start = time.perf_counter()
                daemon.prompt("turn %d" % i)
                daemon.wait_idle()
                times.append((time.perf_counter() - start) * 1000)
            print("diagnostics %-3s: turn p50 %.2f ms  p99 %.2f ms  (%d runs, request %.2f MB)" %
                  ("on" if diagnostics else "off", pct(times, 0.5), pct(times, 0.99), runs, sizes[-1] / 1e6))
            prepared = prepare_ms(daemon.root)
            if prepared:
                print("  described in (diagnostics_prepare_ms of the log): p50 %d ms  p99 %d ms  (%d requests)" %
                      (pct(prepared, 0.5), pct(prepared, 0.99), len(prepared)))
        finally:
            daemon.stop()


if __name__ == "__main__":
    main()
