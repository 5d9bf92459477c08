"""A stand-in session daemon on 127.0.0.1 for the interrogative tmux rows: it passes every
request through to the real daemon on UPSTREAM_PORT, streams included, except the answer to an
interrogative (POST /interrogative/{id}/respond), which it holds for DELAY seconds and then
answers with STATUS (404 not_found), or passes on when STATUS is 0. Every request is recorded
(one line each, "METHOD PATH") in the log file. GET /health names this port as the daemon's.
With HOLD_PROMPT_UNTIL in the environment, the answer to POST /prompt is held back until that
text has passed through an event stream, and a second more: the turn's events, a question
among them, reach the interface before the acceptance of the prompt that started it.

Usage: respond_proxy.py PORT_FILE LOG_FILE UPSTREAM_PORT STATUS DELAY
"""
import http.client
import http.server
import json
import os
import re
import sys
import threading
import time

port_file, log_file, upstream, status, delay = sys.argv[1:6]
files = None
if len(sys.argv) > 6:
    with open(sys.argv[6]) as f:
        files = json.load(f)
upstream, status, delay = int(upstream), int(status), float(delay)
lock = threading.Lock()
RESPOND = re.compile(r"^/interrogative/[^/]+/respond$")
HOP = {"connection", "keep-alive", "transfer-encoding", "content-length", "host"}
hold_until = os.environ.get("HOLD_PROMPT_UNTIL", "").encode()
streamed = threading.Event()


def note(text):
    with lock:
        with open(log_file, "a") as f:
            f.write(text + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def relay(self):
        note(self.command + " " + self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        if self.command == "POST" and RESPOND.match(self.path.split("?")[0]) and status:
            time.sleep(delay)
            data = json.dumps({"code": "not_found", "message": "no such interrogative here"}).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        if self.command == "GET" and files is not None and self.path.split("?")[0] == "/files":
            browse = "path=" in self.path.partition("?")[2]
            data = json.dumps({"files": files["browse" if browse else "project"], "truncated": False}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        conn = http.client.HTTPConnection("127.0.0.1", upstream, timeout=600)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP}
        conn.request(self.command, self.path, body=body, headers=headers)
        resp = conn.getresponse()
        if self.path == "/health" and resp.status == 200:
            health = json.loads(resp.read())
            health["port"] = self.server.server_address[1]
            data = json.dumps(health).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        self.send_response(resp.status)
        for k, v in resp.getheaders():
            if k.lower() not in HOP:
                self.send_header(k, v)
        length = resp.getheader("Content-Length")
        if length is not None:
            data = resp.read()
            if hold_until and self.command == "POST" and self.path.split("?")[0] == "/prompt":
                streamed.wait(60)
                time.sleep(1)
            self.send_header("Content-Length", length)
            self.end_headers()
            self.wfile.write(data)
            return
        # A stream: passed on as it comes, the end of the body marked by closing.
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        tail = b""
        try:
            while True:
                chunk = resp.read1(65536)
                if not chunk:
                    break
                self.wfile.write(chunk)
                self.wfile.flush()
                if hold_until and not streamed.is_set():
                    tail = (tail + chunk)[-(len(hold_until) + 65536):]
                    if hold_until in tail:
                        streamed.set()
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
