#!/usr/bin/env python3
"""Stand-ins for the six hosted search services behind web_search, on one port of 127.0.0.1.

    search_services.py PORT_FILE LOG_FILE CONTROL_FILE

Each service lives under its own prefix, so that its base URL is http://127.0.0.1:PORT/<name>:
brave (GET /res/v1/web/search), tavily (POST /search), exa (POST /search), kagi
(POST /api/v1/search), parallel (POST /v1/search) and you (POST /v1/search). Another method or
path answers 404.

Writes the port to PORT_FILE once listening and appends one JSON line per request to LOG_FILE:
{"service", "method", "path" (with the query), "headers" (names lower-cased), "body"}.

CONTROL_FILE, read at every request and optional, switches a service's answer:
{"<service>": {"status": 429, "delay": 27, "body": "raw bytes", "answer": {...}}}: the status
(default 200), seconds to wait before answering, a raw body in place of the JSON, or a JSON answer
in place of the canned one below.
"""
import http.server
import json
import os
import socketserver
import sys
import threading
import time

ROUTES = {
    "brave": ("GET", "/res/v1/web/search"),
    "tavily": ("POST", "/search"),
    "exa": ("POST", "/search"),
    "kagi": ("POST", "/api/v1/search"),
    "parallel": ("POST", "/v1/search"),
    "you": ("POST", "/v1/search"),
}

CANNED = {
    "brave": {"query": {"original": "x"}, "web": {"results": [
        {"title": "Brave one", "url": "https://brave.example/1", "description": "Brave first", "age": "2 days ago",
         "profile": {"name": "Brave Site", "url": "https://brave.example"}, "language": "en"},
        {"title": "Brave two", "url": "https://brave.example/2", "description": None, "profile": None},
    ]}},
    "tavily": {"query": "x", "results": [
        {"title": "Tavily one", "url": "https://tavily.example/1", "content": "Tavily first", "score": 0.87,
         "favicon": "https://tavily.example/f.ico", "raw_content": None},
        {"title": "Tavily two", "url": "https://tavily.example/2", "content": "Tavily second", "score": 1},
    ]},
    "exa": {"requestId": "r1", "results": [
        {"title": "Exa summary", "url": "https://exa.example/1", "publishedDate": "2025-01-02T00:00:00.000Z",
         "author": "Ann", "text": "full text", "summary": "the summary", "highlights": ["h1", "h2"],
         "favicon": "https://exa.example/f.ico", "score": 0.5},
        {"title": "Exa text", "url": "https://exa.example/2", "text": "only text", "highlights": None},
        {"title": "Exa highlight", "url": "https://exa.example/3", "highlights": ["first highlight", "second"]},
        {"title": "Exa bare", "url": "https://exa.example/4", "highlights": [], "favicon": "https://exa.example/g.ico"},
        {"title": "Exa none", "url": "https://exa.example/5"},
    ]},
    "kagi": {"meta": {"id": "k"}, "data": {"search": [
        {"title": "Kagi one", "url": "https://kagi.example/1", "snippet": "Kagi first", "time": "2024-05-06T00:00:00Z"},
        {"title": "Kagi without url", "snippet": "no address"},
    ]}},
    "parallel": {"search_id": "p", "results": [
        {"url": "https://parallel.example/%d" % i, "title": "Parallel %d" % i, "publish_date": "2024-02-0%d" % i,
         "excerpts": ["excerpt %d" % i, "more"]} for i in range(1, 8)
    ]},
    "you": {"results": {"web": [
        {"url": "https://you.example/1", "title": "You one", "description": "You description", "snippets": [],
         "page_age": "2024-01-01T00:00:00"},
        {"url": "https://you.example/2", "title": "You two", "description": "d2", "snippets": ["You snippet", "s2"]},
    ]}},
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_path = ""
    control_path = ""
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def control(self, service):
        try:
            with open(self.control_path) as f:
                return json.load(f).get(service, {})
        except (OSError, ValueError):
            return {}

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = self.path.split("?", 1)[0].split("/", 2)
        service = parts[1] if len(parts) > 1 else ""
        rest = "/" + parts[2] if len(parts) > 2 else "/"
        entry = {"service": service, "method": self.command, "path": self.path,
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body": body.decode("utf-8", "replace")}
        with self.lock:
            with open(self.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")
        if ROUTES.get(service) != (self.command, rest):
            return self.answer(404, b'{"error":"not found"}')
        switch = self.control(service)
        if switch.get("delay"):
            time.sleep(float(switch["delay"]))
        if "body" in switch:
            payload = switch["body"].encode()
        else:
            payload = json.dumps(switch.get("answer", CANNED[service])).encode()
        status = int(switch.get("status", 200))
        if status != 200 and "body" not in switch and "answer" not in switch:
            payload = b'{"error":"switched"}'
        self.answer(status, payload)

    def answer(self, status, payload):
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            if 300 <= status < 400:
                self.send_header("Location", "/elsewhere")
            self.end_headers()
            self.wfile.write(payload)
        except (BrokenPipeError, ConnectionResetError):
            pass

    do_GET = handle_any
    do_POST = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    port_file, Handler.log_path, Handler.control_path = sys.argv[1:4]
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
