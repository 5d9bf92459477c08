"""A model on 127.0.0.1 that can stream without end, for the stream-bound tests.

Serves the Chat Completions dialect (a POST whose path ends in /chat/completions) and the
Messages dialect (a path ending in /messages). Every request body is saved as
<record dir>/<n>.json (n from 1, in arrival order). The RULES file is a JSON list of
{"contains": TEXT, "answer": "endless" | "text", "text": ANSWER, "prompt_tokens": N}: the first
rule whose TEXT occurs in the request body answers it; with none, the request is answered "ok".
A text answer reports N prompt tokens (10 when absent).

"endless" streams the text delta "0123456789" every DELTA_MS milliseconds (the environment
variable, 2 by default) until the client goes away; "text" streams ANSWER and ends.

Usage: endless_stream_model.py PORT_FILE RECORD_DIR RULES
"""

import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
counter = [0]
DELTA_S = float(os.environ.get("DELTA_MS", "2")) / 1000.0


def chat_chunk(delta, finish=None, usage=None):
    body = {"id": "c", "object": "chat.completion.chunk", "created": 0, "model": "m",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    if usage is not None:
        body["usage"] = usage
    return ("data: " + json.dumps(body) + "\n\n").encode()


def event(name, body):
    return ("event: " + name + "\ndata: " + json.dumps(body) + "\n\n").encode()


class Dialect:
    def __init__(self, messages):
        self.messages = messages

    def start(self):
        if not self.messages:
            return chat_chunk({"role": "assistant", "content": ""})
        return (event("message_start", {"type": "message_start", "message": {
                    "id": "msg", "type": "message", "role": "assistant", "model": "m", "content": [],
                    "usage": {"input_tokens": 10, "output_tokens": 0}}}) +
                event("content_block_start", {"type": "content_block_start", "index": 0,
                                               "content_block": {"type": "text", "text": ""}}))

    def delta(self, text):
        if not self.messages:
            return chat_chunk({"content": text})
        return event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                              "delta": {"type": "text_delta", "text": text}})

    def end(self, prompt_tokens=10):
        if not self.messages:
            usage = {"prompt_tokens": prompt_tokens, "completion_tokens": 2, "total_tokens": prompt_tokens + 2}
            return chat_chunk({}, "stop", usage) + b"data: [DONE]\n\n"
        return (event("content_block_stop", {"type": "content_block_stop", "index": 0}) +
                event("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                                        "usage": {"output_tokens": 2}}) +
                event("message_stop", {"type": "message_stop"}))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        with lock:
            counter[0] += 1
            n = counter[0]
        with open(os.path.join(RECORDS, "%d.json" % n), "wb") as f:
            f.write(raw)
        text = raw.decode("utf-8", "replace")
        rule = next((r for r in RULES if r["contains"] in text), {"answer": "text", "text": "ok"})
        dialect = Dialect(self.path.endswith("/messages"))
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            self.wfile.write(dialect.start())
            if rule["answer"] == "endless":
                while True:
                    self.wfile.write(dialect.delta("0123456789"))
                    self.wfile.flush()
                    time.sleep(DELTA_S)
            self.wfile.write(dialect.delta(rule.get("text", "ok")) + dialect.end(rule.get("prompt_tokens", 10)))
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True


def main():
    global RECORDS, RULES
    port_file, RECORDS, rules_file = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(RECORDS, exist_ok=True)
    with open(rules_file) as f:
        RULES = json.load(f)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
