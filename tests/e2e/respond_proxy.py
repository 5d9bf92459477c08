"""A stand-in session daemon on 127.0.0.1 for the interrogative tmux rows: it passes every
request through to the real daemon on UPSTREAM_PORT, streams included, except the answer to an
interrogative (POST /interrogative/{id}/respond), which it holds for DELAY seconds and then
answers with STATUS (404 not_found), or passes on when STATUS is 0. Every request is recorded
(one line each, "METHOD PATH") in the log file. GET /health names this port as the daemon's.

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
            self.send_header("Content-Length", length)
            self.end_headers()
            self.wfile.write(resp.read())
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
