#!/usr/bin/env python3
"""A stand-in for the Copilot CLI that speaks our JSON-RPC protocol, for the bridge's tests.

The scenario is a JSON file named by OW_FAKE_COPILOT_SCENARIO (absent: every default):
  log            file that gets one JSON line per event: {"event": "start", "pid", "args",
                 "copilot_home"}, {"event": "recv", "message"}, {"event": "exit"}
  help_exit      exit status of `--help` (0)
  help_hang      `--help` never exits (false)
  initialize     "ok" | "junk" (a non-JSON frame, then a wrong version) | "die" | "hang" ("ok")
  login          the signed-in login, or null when signed out ("octo")
  logins         the answers of successive "auth.getStatus" requests, the last one repeated
                 (overrides login); each a login, or null when signed out
  models         the account's model objects that "models.list" answers (three small models)
  models_file    a file holding that list, read at each "models.list" (overrides models)
  auto           the auto-tier metadata "models.list" adds as "auto" (absent)
  models_list    "ok" | "fail" (an error answer) ("ok")
  mcp_config     the configured MCP servers of "mcp.config.list", a name -> settings map ({})
  mcp_configured server names "session.mcp.listConfigured" answers on a session ([])
  mcp_probe      server entries {"name", "status"} of "session.mcp.list" on a session created
                 without "disabledMcpServers" ([])
  mcp_session    the same for a session created with them (each disabled server, "disabled")
  session_events events the hook "fake.emitEvents" {"sessionId"} sends as "session.event"
                 notifications {"sessionId", "event"} ([])
  session_model_list, session_abort, session_detach, session_delete
                 "ok" | "fail" (an error answer) | "fail_opened" (an error answer for sessions
                 created with "disabledMcpServers" only) ("ok")
  shutdown       "ok" | "ignore" (never answers, exits when its input closes) | "hang" (never
                 answers, never exits) ("ok")
Test hook: the request "fake.httpRequest" {"method", "url", "headers", "body", "sessionId"} makes
the stand-in send "llmInference.httpRequestStart" to the host as the CLI would, collect the answer
head and its "llmInference.httpResponseChunk" notifications, and answer with {"status",
"headers", "body", "error"} (the body decoded from base64, as text).
Framing: Content-Length headers, as the host speaks.
"""
import base64
import json
import os
import sys
import time

SCENARIO = {}
if os.environ.get("OW_FAKE_COPILOT_SCENARIO"):
    with open(os.environ["OW_FAKE_COPILOT_SCENARIO"]) as f:
        SCENARIO = json.load(f)


def log(event):
    path = SCENARIO.get("log")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(event) + "\n")


def hang():
    while True:
        time.sleep(3600)


if "--help" in sys.argv[1:]:
    if SCENARIO.get("help_hang"):
        hang()
    sys.stdout.write("usage: copilot [options]\n")
    sys.exit(SCENARIO.get("help_exit", 0))

stdin = sys.stdin.buffer
stdout = sys.stdout.buffer


def read_message():
    length = None
    while True:
        line = stdin.readline()
        if not line:
            return None
        line = line.strip()
        if not line:
            break
        name, _, value = line.decode().partition(":")
        if name.lower() == "content-length":
            length = int(value)
    return json.loads(stdin.read(length))


def send_raw(body):
    stdout.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    stdout.flush()


def send(message):
    send_raw(json.dumps(message).encode())


def answer(message, result):
    send({"jsonrpc": "2.0", "id": message["id"], "result": result})


def fail(message, text):
    send({"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32000, "message": text}})


DEFAULT_MODELS = [
    {"id": "gpt-5", "name": "GPT-5", "vendor": "OpenAI",
     "capabilities": {"limits": {"max_context_window_tokens": 200000, "max_output_tokens": 32000}}},
    {"id": "claude-sonnet-4", "name": "Claude Sonnet 4", "vendor": "Anthropic",
     "billing": {"tokenPrices": {"maxPromptTokens": 128000}},
     "capabilities": {"limits": {"max_output_tokens": 16000}}},
    {"id": "o4-mini", "supportedReasoningEfforts": ["low", "medium", "high"]},
]
STATUS_CALLS = [0]
SESSIONS = {}
NEXT_SESSION = [1]
NEXT_HOST_ID = [1000]
QUEUED = []


def next_message():
    if QUEUED:
        return QUEUED.pop(0)
    message = read_message()
    if message is not None:
        log({"event": "recv", "message": message})
    return message


def relay_http(request):
    params = request.get("params", {})
    host_id = NEXT_HOST_ID[0]
    NEXT_HOST_ID[0] += 1
    start = {"requestId": "r%d" % host_id, "method": params.get("method", "GET"), "url": params["url"],
             "headers": params.get("headers", {}), "body": base64.b64encode(params.get("body", "").encode()).decode()}
    if "sessionId" in params:
        start["sessionId"] = params["sessionId"]
    send({"jsonrpc": "2.0", "id": host_id, "method": "llmInference.httpRequestStart", "params": start})
    result = {"body": ""}
    head_seen = False
    while True:
        message = read_message()
        if message is None:
            sys.exit(0)
        log({"event": "recv", "message": message})
        if message.get("id") == host_id and "method" not in message:
            if "error" in message:
                result["error"] = message["error"]["message"]
                break
            result.update({"status": message["result"]["status"], "headers": message["result"].get("headers", {})})
            head_seen = True
            continue
        if message.get("method") == "llmInference.httpResponseChunk" and message["params"].get("requestId") == start["requestId"]:
            chunk = message["params"]
            if "data" in chunk:
                result["body"] += base64.b64decode(chunk["data"]).decode(errors="replace")
            if chunk.get("end"):
                break
            if "error" in chunk:
                result["error"] = chunk["error"]
                break
            continue
        QUEUED.append(message)
    if not head_seen and "error" not in result:
        result["error"] = "no answer head"
    answer(request, result)


log({"event": "start", "pid": os.getpid(), "args": sys.argv[1:], "copilot_home": os.environ.get("COPILOT_HOME")})
while True:
    message = next_message()
    if message is None:
        break
    method = message.get("method")
    if method == "initialize":
        mode = SCENARIO.get("initialize", "ok")
        if mode == "die":
            sys.exit(3)
        if mode == "hang":
            hang()
        if mode == "junk":
            send_raw(b"{not json")
            answer(message, {"protocolVersion": 99})
            continue
        answer(message, {"protocolVersion": 1})
    elif method == "auth.getStatus":
        login = SCENARIO.get("login", "octo")
        if "logins" in SCENARIO:
            logins = SCENARIO["logins"]
            login = logins[min(STATUS_CALLS[0], len(logins) - 1)]
        STATUS_CALLS[0] += 1
        answer(message, {"isAuthenticated": login is not None, "login": login})
    elif method == "models.list":
        if SCENARIO.get("models_list", "ok") == "fail":
            fail(message, "models.list refused by the scenario")
            continue
        models = SCENARIO.get("models", DEFAULT_MODELS)
        if "models_file" in SCENARIO:
            with open(SCENARIO["models_file"]) as f:
                models = json.load(f)
        result = {"models": models}
        if "auto" in SCENARIO:
            result["auto"] = SCENARIO["auto"]
        answer(message, result)
    elif method == "mcp.config.list":
        answer(message, {"servers": SCENARIO.get("mcp_config", {})})
    elif method == "session.create":
        params = message.get("params", {})
        session_id = "session-%d" % NEXT_SESSION[0]
        NEXT_SESSION[0] += 1
        SESSIONS[session_id] = params
        answer(message, {"sessionId": session_id})
    elif method == "fake.emitEvents":
        session_id = message.get("params", {}).get("sessionId")
        for event in SCENARIO.get("session_events", []):
            send({"jsonrpc": "2.0", "method": "session.event", "params": {"sessionId": session_id, "event": event}})
        answer(message, {})
    elif method in ("session.mcp.listConfigured", "session.mcp.list", "session.model.list", "session.abort",
                    "session.detach", "session.delete"):
        session_id = message.get("params", {}).get("sessionId")
        if session_id not in SESSIONS:
            fail(message, "no session " + str(session_id))
            continue
        options = SESSIONS[session_id]
        if method == "session.mcp.listConfigured":
            answer(message, {"servers": [{"name": n} for n in SCENARIO.get("mcp_configured", [])]})
        elif method == "session.mcp.list":
            if "disabledMcpServers" in options:
                listed = SCENARIO.get("mcp_session", [{"name": n, "status": "disabled"} for n in options["disabledMcpServers"]])
            else:
                listed = SCENARIO.get("mcp_probe", [])
            answer(message, {"servers": listed})
        else:
            key = {"session.model.list": "session_model_list", "session.abort": "session_abort",
                   "session.detach": "session_detach", "session.delete": "session_delete"}[method]
            mode = SCENARIO.get(key, "ok")
            if mode == "fail" or (mode == "fail_opened" and "disabledMcpServers" in options):
                fail(message, method + " refused by the scenario")
                continue
            if method == "session.delete":
                del SESSIONS[session_id]
            answer(message, {"models": [{"id": m.get("id")} for m in SCENARIO.get("models", DEFAULT_MODELS)]}
                   if method == "session.model.list" else {})
    elif method == "fake.httpRequest":
        relay_http(message)
    elif method == "shutdown":
        mode = SCENARIO.get("shutdown", "ok")
        if mode == "hang":
            hang()
        if mode == "ignore":
            continue
        answer(message, {})
        log({"event": "exit"})
        sys.exit(0)
    elif "id" in message and method:
        send({"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32601, "message": "unknown method " + method}})
log({"event": "exit"})
