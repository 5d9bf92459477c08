"""A stand-in session daemon on 127.0.0.1 for the takeover tmux rows: it passes every request
through to the real daemon on UPSTREAM_PORT, streams included, and adds events of its own to
GET /events. Each file NAME.json dropped into INJECT_DIR (written whole, then renamed there)
holds one event envelope; it goes out on every open event stream as its own frame, between the
daemon's frames, and is removed. An answer to an injected interrogative
(POST /interrogative/{id}/respond) is not passed on: it is recorded as "RESPOND {id} {body}"
in the log file and answered 200. GET /health names this port as the daemon's.

Usage: inject_proxy.py PORT_FILE LOG_FILE UPSTREAM_PORT INJECT_DIR
"""
import http.client
import http.server
import json
import os
import re
import sys
import threading
import time

port_file, log_file, upstream, inject_dir = sys.argv[1:5]
upstream = int(upstream)
lock = threading.Lock()
RESPOND = re.compile(r"^/interrogative/([^/]+)/respond$")
HOP = {"connection", "keep-alive", "transfer-encoding", "content-length", "host"}
injected_ids = set()
streams = []  # [wfile, write lock] of every open event stream
streams_lock = threading.Lock()


def note(text):
    with lock:
        with open(log_file, "a") as f:
            f.write(text + "\n")


def injector():
    while True:
        time.sleep(0.05)
        try:
            names = sorted(n for n in os.listdir(inject_dir) if n.endswith(".json"))
        except FileNotFoundError:
            continue
        for name in names:
            with streams_lock:
                if not streams:
                    break  # kept until a stream is open
                path = os.path.join(inject_dir, name)
                with open(path) as f:
                    data = f.read().strip()
                os.remove(path)
                event = json.loads(data).get("event", {})
                if "interrogative_id" in event:
                    injected_ids.add(event["interrogative_id"])
                frame = ("data: " + data.replace("\n", "") + "\n\n").encode()
                for wfile, wlock in list(streams):
                    with wlock:
                        try:
                            wfile.write(frame)
                            wfile.flush()
                        except OSError:
                            pass
                note("INJECTED " + name)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, data):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def relay(self):
        note(self.command + " " + self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        respond = RESPOND.match(self.path.split("?")[0])
        if self.command == "POST" and respond and respond.group(1) in injected_ids:
            note("RESPOND " + respond.group(1) + " " + (body or b"").decode())
            self.answer(200, b"{}")
            return
        conn = http.client.HTTPConnection("127.0.0.1", upstream, timeout=600)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP}
        conn.request(self.command, self.path, body=body, headers=headers)
        resp = conn.getresponse()
        if self.path == "/health" and resp.status == 200:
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
            self.send_header("Content-Length", length)
            self.end_headers()
            self.wfile.write(resp.read())
            return
        # A stream: passed on frame by frame, so that an injected frame never splits one.
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        events = self.path.split("?")[0] == "/events"
        entry = [self.wfile, threading.Lock()]
        if events:
            with streams_lock:
                streams.append(entry)
        pending = b""
        try:
            while True:
                chunk = resp.read1(65536)
                if not chunk:
                    break
                pending += chunk
                end = pending.rfind(b"\n\n")
                if end < 0:
                    continue
                whole, pending = pending[: end + 2], pending[end + 2 :]
                with entry[1]:
                    self.wfile.write(whole)
                    self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            if events:
                with streams_lock:
                    streams.remove(entry)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = relay


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client or the daemon gone at the end of a test is no news


server = Server(("127.0.0.1", 0), Handler)
server.daemon_threads = True
threading.Thread(target=injector, daemon=True).start()
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
threading.Timer(300, server.shutdown).start()  # never outlives a stuck test
server.serve_forever()
