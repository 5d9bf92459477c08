#!/usr/bin/env python3
"""A small web site for the web_fetch tests, on 127.0.0.1 and 127.0.0.2 (one port for both).

    web_site.py PORT_FILE LOG_FILE [--tls CERT KEY] [--proxy]

Writes the chosen port to PORT_FILE once listening and appends one line per request to LOG_FILE:
"<host header> <path>" (a relayed request in proxy mode: "relay <absolute URL>").

Pages: /page.html, /text30k, /redirect/<status> (Location: /next), /no-location (302 without
Location), /missing (404), /image.png, /octet (UTF-8 text as application/octet-stream), /big (6 MiB
of text), /latin1 (text/plain bytes that are not UTF-8), /trickle (one byte a second for 40 s).
In proxy mode a request in absolute form is fetched from its origin and relayed.
"""
import http.server
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.request

PAGE_HTML = (b"<!DOCTYPE html><html><head><title>T</title><script>var x = 1;</script></head><body>"
             b"<h1>Web  page</h1><p>Some <em>emphasis</em> and <a href=\"/other\">a link</a>.</p>"
             b"<ul><li>one</li><li>two</li></ul></body></html>")


def text30k():
    line = b"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-=\n"   # 64 characters
    body = (line * (30000 // len(line) + 1))[:30000]
    return body


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    proxy_mode = False
    log_path = ""
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def note(self, line):
        with Handler.lock:
            with open(Handler.log_path, "a") as f:
                f.write(line + "\n")

    def send(self, status, body, content_type=None, headers=()):
        self.send_response(status)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith("http://") or self.path.startswith("https://"):
            self.note("relay " + self.path)
            if not Handler.proxy_mode:
                return self.send(502, b"not a proxy", "text/plain")
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            with opener.open(self.path, timeout=10) as r:
                return self.send(r.status, r.read(), r.headers.get("Content-Type"))
        self.note("%s %s" % (self.headers.get("Host", ""), self.path))
        p = self.path
        if p == "/page.html":
            return self.send(200, PAGE_HTML, "text/html; charset=utf-8")
        if p == "/text30k":
            return self.send(200, text30k(), "text/plain")
        if p.startswith("/redirect/"):
            return self.send(int(p.split("/")[2]), b"moved", "text/plain", [("Location", "/next")])
        if p == "/no-location":
            return self.send(302, b"", "text/plain")
        if p == "/missing":
            return self.send(404, b"not here", "text/plain")
        if p == "/image.png":
            return self.send(200, b"\x89PNG\r\n\x1a\n\0\0\0", "image/png")
        if p == "/octet":
            return self.send(200, "plain words, caf\u00e9\r\nsecond line\n".encode(), "application/octet-stream")
        if p == "/big":
            return self.send(200, b"x" * (6 * 1024 * 1024), "text/plain")
        if p == "/latin1":
            return self.send(200, "caf\u00e9 cr\u00e8me".encode("latin-1"), "text/plain")
        if p == "/trickle":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", "40")
            self.end_headers()
            try:
                for _ in range(40):
                    self.wfile.write(b"t")
                    self.wfile.flush()
                    time.sleep(1)
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        return self.send(404, b"no such page", "text/plain")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    port_file, log_file = sys.argv[1], sys.argv[2]
    args = sys.argv[3:]
    Handler.log_path = log_file
    Handler.proxy_mode = "--proxy" in args
    context = None
    if "--tls" in args:
        i = args.index("--tls")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args[i + 1], args[i + 2])
    first = Server(("127.0.0.1", 0), Handler)
    port = first.server_address[1]
    servers = [first]
    try:
        servers.append(Server(("127.0.0.2", port), Handler))
    except OSError:
        pass
    for s in servers:
        if context is not None:
            s.socket = context.wrap_socket(s.socket, server_side=True)
        threading.Thread(target=s.serve_forever, daemon=True).start()
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.replace(port_file + ".tmp", port_file)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
