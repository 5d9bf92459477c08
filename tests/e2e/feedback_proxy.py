"""A pass-through stand-in for the session daemon on 127.0.0.1, for the feedback form's tmux
rows: every request goes on to the real daemon on UPSTREAM_PORT (streams included) and is
recorded in the log file as one JSON line {"method", "path", "headers", "body"}. GET /health
names this port as the daemon's.

The control file (JSON, read again for every request) may answer feedback routes itself:
{"daemon_log": ANSWER, "artifacts": ANSWER, "artifact": ANSWER, "report": ANSWER}, where ANSWER
is {"status": 200, "body": <JSON value>} or {"status": 200, "bytes": N} (N bytes of "x") and may
hold "hold": seconds to wait first and "refuse_zstd": true (artifact fetches asking for zstd are
refused as an invalid retrieval mode). A route not named passes through.

Usage: feedback_proxy.py PORT_FILE LOG_FILE UPSTREAM_PORT CONTROL_FILE
"""
import http.client
import http.server
import json
import os
import sys
import threading
import time

port_file, log_file, upstream, control_file = sys.argv[1:5]
upstream = int(upstream)
lock = threading.Lock()
HOP = {"connection", "keep-alive", "transfer-encoding", "content-length", "host"}
ROUTES = {"/feedback/daemon-log": "daemon_log", "/feedback/artifacts": "artifacts", "/feedback/report": "report"}


def note(record):
    with lock:
        with open(log_file, "a") as f:
            f.write(json.dumps(record) + "\n")


def control():
    try:
        with open(control_file) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, data, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def own_answer(self, route):
        rules = control().get(route)
        if not rules:
            return False
        time.sleep(rules.get("hold", 0))
        if route == "artifact" and rules.get("refuse_zstd") and "mode=zstd" in self.path:
            body = {"type": "invalid_retrieval_mode", "code": "feedback_invalid_retrieval_mode",
                    "message": "zstd is not offered"}
            self.answer(400, json.dumps(body).encode())
            return True
        if "bytes" in rules:
            self.answer(rules.get("status", 200), b"x" * rules["bytes"], rules.get("content_type", "application/zstd"))
        else:
            self.answer(rules.get("status", 200), json.dumps(rules.get("body")).encode())
        return True

    def relay(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        path = self.path.split("?")[0]
        note({"method": self.command, "path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
              "body": body.decode("utf-8", "replace") if body and path == "/feedback/report" else None})
        route = ROUTES.get(path) or ("artifact" if path.startswith("/feedback/artifacts/") else None)
        if route and self.own_answer(route):
            return
        conn = http.client.HTTPConnection("127.0.0.1", upstream, timeout=600)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP}
        conn.request(self.command, self.path, body=body, headers=headers)
        resp = conn.getresponse()
        if path == "/health" and resp.status == 200:
            health = json.loads(resp.read())
            health["port"] = self.server.server_address[1]
            self.answer(200, json.dumps(health).encode())
            return
        self.send_response(resp.status)
        for k, v in resp.getheaders():
            if k.lower() not in HOP:
                self.send_header(k, v)
        length = resp.getheader("Content-Length")
        if length is not None:
            data = resp.read()
            self.send_header("Content-Length", length)
            self.end_headers()
            self.wfile.write(data)
            return
        # A stream: passed on as it comes, the end of the body marked by closing.
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            while True:
                chunk = resp.read1(65536)
                if not chunk:
                    break
                self.wfile.write(chunk)
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = relay


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
threading.Timer(300, server.shutdown).start()  # never outlives a stuck test
server.serve_forever()
