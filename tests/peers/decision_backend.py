#!/usr/bin/env python3
"""A stand-in for a systemone decision backend on 127.0.0.1.

    decision_backend.py PORT_FILE LOG_FILE [CONTROL_FILE]

Answers POST /v1/systemone (any prefix before it); another method or path answers 404. Writes the
port to PORT_FILE once listening and appends one JSON line per request to LOG_FILE:
{"method", "path", "headers" (names lower-cased), "body" (the bytes as text)}.

By default the answer is built from the request: every predicate ("noul") answers 0.75, every
choice picks its first option, every score puts all weight on its last level, and "model" echoes
the request's model with "-2026" appended (or "jev-2026" for an empty one).

CONTROL_FILE, read at every request and optional, changes the answer:
  {"status": 503, "headers": {"Retry-After": "120"}, "body": "raw text", "answer": {...},
   "delay": 2.5, "pad_to": 1048576, "stream": true}
the status (default 200), extra headers, a raw body or a JSON answer in place of the built one,
seconds to wait before the headers, the built or given answer padded with spaces to exactly
pad_to bytes (sent with that Content-Length), or an endless chunked body without a length.
"""
import http.server
import json
import os
import socketserver
import sys
import time


def built_answer(request):
    answers = {}
    for name, q in request.get("questions", {}).items():
        kind = q.get("type")
        if kind == "noul":
            answers[name] = {"type": "noul", "noul": 0.75}
        elif kind == "choice":
            options = list(q.get("criteria", {}).keys())
            probs = {o: (1.0 if i == 0 else 0.0) for i, o in enumerate(options)}
            answers[name] = {"type": "choice", "choice": options[0], "probabilities": probs, "confidence": 0.9}
        elif kind == "score":
            levels = q.get("criteria", [])
            legend = {str(i): d for i, d in enumerate(levels)}
            probs = {str(i): (1.0 if i == len(levels) - 1 else 0.0) for i in range(len(levels))}
            answers[name] = {"type": "score", "score": 0, "legend": legend, "probabilities": probs}
    model = request.get("model") or "jev"
    return {"model": model + "-2026", "answers": answers}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in two writes; without this the second waits for a delayed ACK.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_error(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        with open(self.server.log_file, "a") as log:
            log.write(json.dumps({"method": "POST", "path": self.path,
                                  "headers": {k.lower(): v for k, v in self.headers.items()},
                                  "body": body.decode("utf-8", "replace")}) + "\n")
        if not self.path.endswith("/v1/systemone"):
            self.send_error(404)
            return
        control = {}
        if self.server.control_file and os.path.exists(self.server.control_file):
            with open(self.server.control_file) as f:
                text = f.read().strip()
                control = json.loads(text) if text else {}
        if control.get("delay"):
            time.sleep(float(control["delay"]))
        status = int(control.get("status", 200))
        try:
            request = json.loads(body)
        except ValueError:
            request = {}
        if "body" in control:
            payload = control["body"].encode()
        else:
            payload = json.dumps(control.get("answer", built_answer(request))).encode()
        if control.get("pad_to"):
            payload = payload + b" " * (int(control["pad_to"]) - len(payload))
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            for k, v in control.get("headers", {}).items():
                self.send_header(k, v)
            if control.get("stream"):
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                chunk = b"[" * 65536
                while True:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                    self.wfile.flush()
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    port_file, log_file = sys.argv[1], sys.argv[2]
    server = Server(("127.0.0.1", 0), Handler)
    server.log_file = log_file
    server.control_file = sys.argv[3] if len(sys.argv) > 3 else None
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
