"""A stand-in session daemon on 127.0.0.1 for the start-up cancellation test: it answers the
front end's health check and lease claim, then holds the attach sequence's own health check,
and records every request it sees (one line each) in the log file.

Usage: fake_attach_daemon.py PORT_FILE LOG_FILE SESSION_ID PROJECT_PATH
"""
import http.server
import json
import os
import sys
import threading
import time

port_file, log_file, session_id, project = sys.argv[1:5]
lock = threading.Lock()
health_calls = 0
LEASE = "0191a7f0-0000-7000-8000-000000000001"


def note(text):
    with lock:
        with open(log_file, "a") as f:
            f.write(text + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=None):
        data = json.dumps(body).encode() if body is not None else b""
        self.send_response(status)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        global health_calls
        note("GET " + self.path)
        if self.path != "/health":
            self.reply(404, {"code": "not_found", "message": "not here"})
            return
        with lock:
            health_calls += 1
            held = health_calls > 1
        if held:
            time.sleep(30)
            return
        self.reply(200, {
            "session_id": session_id, "pid": os.getpid(), "process_start_token": None,
            "port": self.server.server_address[1], "project_path": project,
            "parent_session_id": {"kind": "standalone"}, "started_at": "2026-01-01T00:00:00Z",
            "last_heartbeat_at": "2026-01-01T00:00:00Z", "session_title": "fake"})

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        note("POST " + self.path)
        if self.path == "/tui-attachment/claim":
            self.reply(200, {"lease_id": LEASE, "heartbeat_interval_seconds": 20, "expires_after_seconds": 300,
                             "expires_at": "2030-01-01T00:00:00Z"})
        else:
            self.reply(404, {"code": "not_found", "message": "not here"})

    def do_DELETE(self):
        note("DELETE " + self.path)
        self.reply(204)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
threading.Timer(120, server.shutdown).start()  # never outlives a stuck test
server.serve_forever()
