"""A stand-in session daemon on 127.0.0.1 without the jobs window route: GET /jobs/window
answers 404, with an empty body or (MODE "error-body") with an error body, and GET /jobs answers
the JSON list in JOBS_FILE. Every request is recorded (one line each) in the log file.

Usage: jobs_stand_in_daemon.py PORT_FILE LOG_FILE MODE JOBS_FILE
"""
import http.server
import json
import os
import sys
import threading

port_file, log_file, mode, jobs_file = sys.argv[1:5]
lock = threading.Lock()


with open(jobs_file, "rb") as f:
    JOBS = f.read()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, data=b"", content_type=None):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with lock:
            with open(log_file, "a") as f:
                f.write("GET " + self.path + "\n")
        if self.path.startswith("/jobs/window"):
            if mode == "error-body":
                self.reply(404, json.dumps({"code": "session_not_found", "message": "no session"}).encode(),
                           "application/json")
            else:
                self.reply(404)
        elif self.path == "/jobs":
            self.reply(200, JOBS, "application/json")
        else:
            self.reply(404)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
threading.Timer(120, server.shutdown).start()  # never outlives a stuck test
server.serve_forever()
