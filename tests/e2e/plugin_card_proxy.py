"""A stand-in session daemon on 127.0.0.1 that passes every request through to the real daemon
on UPSTREAM_PORT, streams included, and speaks for a plugin the daemon does not run: once the
event stream has carried TRIGGER (text of a streamed answer), it adds one event of its own, the
JSON object in EVENT_FILE, wrapped in an envelope of the stream's session. GET /health names
this port as the daemon's.

Usage: plugin_card_proxy.py PORT_FILE UPSTREAM_PORT TRIGGER EVENT_FILE
"""
import datetime
import http.client
import http.server
import json
import os
import sys
import threading

port_file, upstream, trigger, event_file = sys.argv[1:5]
upstream = int(upstream)
HOP = {"connection", "keep-alive", "transfer-encoding", "content-length", "host"}
injected = threading.Event()


def envelope_after(frames_text):
    """The event's envelope, with the seq and session of the last frame seen."""
    seq, session = 0, None
    for line in frames_text.splitlines():
        if line.startswith("data: "):
            try:
                frame = json.loads(line[6:])
            except ValueError:
                continue
            seq = frame.get("seq") or seq
            session = frame.get("session_id") or session
    with open(event_file) as f:
        event = json.load(f)
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    return {"seq": seq, "emitted_at": now, "session_id": session, "event": event}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def relay(self):
        if os.environ.get("OW_PROXY_LOG"):
            with open(os.environ["OW_PROXY_LOG"], "a") as f:
                f.write(self.command + " " + self.path + "\n")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        conn = http.client.HTTPConnection("127.0.0.1", upstream, timeout=600)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP}
        conn.request(self.command, self.path, body=body, headers=headers)
        resp = conn.getresponse()
        data = None
        if resp.getheader("Content-Length") is not None:
            data = resp.read()
            if self.path == "/health" and resp.status == 200:
                health = json.loads(data)
                health["port"] = self.server.server_address[1]
                data = json.dumps(health).encode()
        self.send_response(resp.status)
        for k, v in resp.getheaders():
            if k.lower() not in HOP:
                self.send_header(k, v)
        if data is not None:
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        # A stream: passed on as it comes, the end of the body marked by closing.
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        seen = ""
        try:
            while True:
                chunk = resp.read1(65536)
                if not chunk:
                    break
                self.wfile.write(chunk)
                seen = (seen + chunk.decode("utf-8", "replace"))[-65536:]
                if not injected.is_set() and trigger in seen and seen.endswith("\n\n"):
                    injected.set()
                    frame = "data: " + json.dumps(envelope_after(seen)) + "\n\n"
                    self.wfile.write(frame.encode())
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
