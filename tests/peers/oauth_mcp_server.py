#!/usr/bin/env python3
"""An OAuth-protected MCP server on 127.0.0.1 for tests (python3 standard library only).

Serves a streamable-HTTP MCP endpoint (JSON answers) at /mcp that needs a bearer token, its
protected-resource metadata, authorization-server metadata, dynamic registration, an authorize
endpoint that approves at once, and a token endpoint (PKCE S256, refresh grants). Every request
is appended to --log as one JSON line; the chosen port is written to --port-file.
"""
import argparse
import base64
import hashlib
import json
import secrets
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--port-file", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--lifetime", type=int, default=3600, help="expires_in of issued tokens")
parser.add_argument("--token", action="append", default=[], help="ACCESS=SUBJECT accepted as valid")
parser.add_argument("--refresh-token", action="append", default=[], help="REFRESH=SUBJECT accepted for refresh")
parser.add_argument("--refuse-refresh", action="store_true", help="answer refresh grants with a JSON error")
parser.add_argument("--wrong-resource", action="store_true", help="resource metadata names another server")
parser.add_argument("--wrong-issuer", action="store_true", help="authorization server metadata names another issuer")
parser.add_argument("--call-delay", type=float, default=0, help="seconds tools/call waits before it answers")
parser.add_argument("--html-error", action="store_true", help="token errors as text/html instead of JSON")
parser.add_argument("--no-registration", action="store_true", help="metadata without a registration_endpoint")
args = parser.parse_args()

lock = threading.Lock()
access_tokens = dict(t.split("=", 1) for t in args.token)
refresh_tokens = dict(t.split("=", 1) for t in args.refresh_token)
codes = {}
clients = {}
counter = [0]


def log(entry):
    with lock:
        with open(args.log, "a") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *a):
        pass

    def base(self):
        return "http://%s:%d" % self.server.server_address[:2]

    def send(self, status, body=b"", ctype="application/json", headers=()):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        self.send_response(status)
        if body:
            self.send_header("Content-Type", ctype)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def record(self, body, extra=None):
        entry = {
            "method": self.command,
            "path": self.path,
            "authorization": self.headers.get("Authorization"),
            "mcp_protocol_version": self.headers.get("MCP-Protocol-Version"),
        }
        if extra:
            entry.update(extra)
        log(entry)

    def challenge(self):
        meta = self.base() + "/.well-known/oauth-protected-resource/mcp"
        self.send(401, {"error": "invalid_token"},
                  headers=[("WWW-Authenticate", 'Bearer resource_metadata="%s", scope="mcp.tools"' % meta)])

    def subject(self):
        auth = self.headers.get("Authorization") or ""
        if not auth.startswith("Bearer "):
            return None
        with lock:
            return access_tokens.get(auth[len("Bearer "):])

    def issue(self, subject, scope):
        with lock:
            counter[0] += 1
            access = "at-%s-%d-%s" % (subject, counter[0], secrets.token_hex(4))
            refresh = "rt-%s-%d-%s" % (subject, counter[0], secrets.token_hex(4))
            access_tokens[access] = subject
            refresh_tokens[refresh] = subject
        body = {"access_token": access, "token_type": "Bearer", "expires_in": args.lifetime,
                "refresh_token": refresh, "scope": scope}
        self.send(200, body, headers=[("Cache-Control", "no-store"), ("Set-Cookie", "sid=abc")])

    def token_error(self, status, code, description):
        if args.html_error:
            self.send(status, b"<html><body><h1>%s</h1></body></html>" % code.encode(), ctype="text/html")
        else:
            self.send(status, {"error": code, "error_description": description},
                      headers=[("Set-Cookie", "sid=abc"), ("Set-Cookie", "other=def")])

    def do_GET(self):
        self.record(None)
        path = urllib.parse.urlsplit(self.path).path
        if path == "/mcp":
            if self.subject() is None:
                return self.challenge()
            return self.send(405, b"")
        if path == "/.well-known/oauth-protected-resource/mcp":
            resource = self.base() + ("/other" if args.wrong_resource else "/mcp")
            return self.send(200, {"resource": resource, "authorization_servers": [self.base()],
                                   "scopes_supported": ["mcp.tools"], "bearer_methods_supported": ["header"]})
        if path == "/.well-known/oauth-authorization-server":
            issuer = "http://issuer.invalid" if args.wrong_issuer else self.base()
            b = self.base()
            meta = {"issuer": issuer, "authorization_endpoint": b + "/authorize",
                                   "token_endpoint": b + "/token", "registration_endpoint": b + "/register",
                                   "scopes_supported": ["mcp.tools", "offline_access"],
                                   "response_types_supported": ["code"],
                                   "grant_types_supported": ["authorization_code", "refresh_token"],
                                   "code_challenge_methods_supported": ["S256"],
                                   "token_endpoint_auth_methods_supported": ["none", "client_secret_basic"],
                                   "authorization_response_iss_parameter_supported": True}
            if args.no_registration:
                del meta["registration_endpoint"]
            return self.send(200, meta)
        if path == "/authorize":
            q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
            code = secrets.token_hex(8)
            with lock:
                codes[code] = q
            target = q["redirect_uri"] + ("&" if "?" in q["redirect_uri"] else "?") + urllib.parse.urlencode(
                {"code": code, "state": q.get("state", ""), "iss": self.base()})
            log({"redirect": target})
            return self.send(302, b"", headers=[("Location", target)])
        self.send(404, {"error": "not_found"})

    def do_POST(self):
        raw = self.read_body()
        path = urllib.parse.urlsplit(self.path).path
        if path == "/mcp":
            try:
                message = json.loads(raw)
            except ValueError:
                message = {}
            self.record(raw, {"rpc": message.get("method")})
            subject = self.subject()
            if subject is None:
                return self.challenge()
            return self.mcp(message, subject)
        form = dict(urllib.parse.parse_qsl(raw.decode()))
        safe = {k: v for k, v in form.items() if k not in ("refresh_token", "code", "code_verifier", "client_secret")}
        self.record(raw, {"form": safe})
        if path == "/register":
            meta = json.loads(raw)
            client_id = "client-" + secrets.token_hex(4)
            with lock:
                clients[client_id] = meta
            return self.send(201, dict(meta, client_id=client_id))
        if path == "/token":
            grant = form.get("grant_type")
            if grant == "refresh_token":
                if args.refuse_refresh:
                    return self.token_error(400, "invalid_grant", "refresh token revoked")
                with lock:
                    subject = refresh_tokens.get(form.get("refresh_token", ""))
                if subject is None:
                    return self.token_error(400, "invalid_grant", "unknown refresh token")
                return self.issue(subject, form.get("scope", "mcp.tools"))
            if grant == "authorization_code":
                with lock:
                    q = codes.pop(form.get("code", ""), None)
                if q is None:
                    return self.token_error(400, "invalid_grant", "unknown code")
                verifier = form.get("code_verifier", "")
                digest = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
                if q.get("code_challenge_method") != "S256" or digest != q.get("code_challenge"):
                    return self.token_error(400, "invalid_grant", "PKCE verification failed")
                return self.issue("user-" + q.get("client_id", "?"), q.get("scope", "mcp.tools"))
            return self.token_error(400, "unsupported_grant_type", str(grant))
        self.send(404, {"error": "not_found"})

    def do_DELETE(self):
        self.record(None)
        self.send(200, b"")

    def mcp(self, message, subject):
        rid = message.get("id")
        method = message.get("method")
        if rid is None:
            return self.send(202, b"")
        if method == "initialize":
            result = {"protocolVersion": message.get("params", {}).get("protocolVersion", "2025-03-26"),
                      "capabilities": {"tools": {}}, "serverInfo": {"name": "oauth-fixture", "version": "1.0"}}
        elif method == "tools/list":
            result = {"tools": [{"name": "echo", "description": "The bearer token's subject",
                                 "inputSchema": {"type": "object", "properties": {}}}]}
        elif method == "tools/call":
            if args.call_delay:
                time.sleep(args.call_delay)
            result = {"content": [{"type": "text", "text": "subject=" + subject}]}
            if args.call_delay:
                log({"method": "ANSWER", "path": "/mcp", "rpc": "tools/call", "authorization": self.headers.get("Authorization")})
        elif method == "ping":
            result = {}
        elif method == "resources/list":
            result = {"resources": []}
        else:
            return self.send(200, {"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "no " + str(method)}},
                             headers=[("Mcp-Session-Id", "fixture-session")])
        self.send(200, {"jsonrpc": "2.0", "id": rid, "result": result}, headers=[("Mcp-Session-Id", "fixture-session")])


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(args.port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(args.port_file + ".tmp", args.port_file)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
