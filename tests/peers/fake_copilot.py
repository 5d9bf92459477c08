#!/usr/bin/env python3
"""A stand-in for the Copilot CLI that speaks our JSON-RPC protocol, for the bridge's tests.

The scenario is a JSON file named by OW_FAKE_COPILOT_SCENARIO (absent: every default):
  log            file that gets one JSON line per event: {"event": "start", "pid", "args",
                 "copilot_home"}, {"event": "recv", "message"}, {"event": "exit", "pid"}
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
  session_events events the hook "fake.emitEvents" {"sessionId", "events"?} sends (its "events" first) as "session.event"
                 notifications {"sessionId", "event"} ([])
  session_model_list, session_abort, session_detach, session_delete
                 "ok" | "fail" (an error answer) | "fail_opened" (an error answer for sessions
                 created with "disabledMcpServers" only) ("ok")
  shutdown       "ok" | "ignore" (never answers, exits when its input closes) | "hang" (never
                 answers, never exits) ("ok")
  gates_turn_start  "session.create" answers "gatesTurnStart" with this (absent)
  import         "ok" | "fail" for "session.history.importConversation" ("ok")
  upstream       the model endpoint URL an inference's "http" action posts to (absent)
  deltas         the text deltas of the default inference (["Hel", "lo"])
  timed_deltas   instead, this many deltas, each the wall-clock time it was sent at ("%.6f;")
  inferences     scripts of successive "session.send" / "session.sendMessages" requests, the last
                 one repeated; each a list of actions run after the request is answered:
                   "turn_start", "idle", "usage", "die" (exit at once, status 9),
                   "deltas" ("assistant.message_delta" per delta, then "assistant.message" with
                   their join), "http" (as {"http": {}}),
                   {"http": {"url", "headers", "body", "stop_on_error"}}: one
                   "llmInference.httpRequestStart" POST to the host (url: upstream, headers: a
                   bearer Authorization with hop-by-hop ones, body: the prompt); the answer is
                   logged as {"event": "http_result", "status", "body", "error"}; a status of 400
                   or more or an error then (unless stop_on_error is false) emits "session.error"
                   {"errorType": "model_call", "message", "statusCode"} and "session.idle" and
                   ends the script,
                   {"event": type, "data": {...}, "ephemeral": bool}: one session event,
                   {"sleep": seconds},
                   {"tools": [{"id", "name", "arguments"}...], "park": [ids]}: one "assistant.message"
                   listing those tool requests, then one "tool.call" request {"sessionId",
                   "toolCallId", "toolName", "arguments"} to the host per call, in "park" order
                   (the listed order); the host's answer is logged later as {"event":
                   "tool_result", "toolCallId", "result"} or {..., "error"}; a session that
                   receives every answer emits "external_tool.completed" for each of them (or
                   for "recorded" of them), then "session.error" "max_tool_turns" and
                   "session.idle",
                   {"permission": {"kind", "toolName", ...}}: one "permission.request" to the
                   host {"sessionId", "requestId", "permissionRequest"}; the answer is logged as
                   {"event": "permission_result", "request", "result"}
                 (default: turn_start, http, deltas, usage, idle)
  history_truncate  "ok" | "fail" for "session.history.truncate" ("ok")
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
    answer(request, http_exchange(request.get("params", {})))


def http_exchange(params):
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
    return result


NEXT_EVENT = [1]
SENDS = [0]
DEFAULT_HEADERS = {"Authorization": "Bearer gho_standin", "Content-Type": "application/json", "Connection": "keep-alive",
                   "Keep-Alive": "timeout=5", "TE": "trailers", "Proxy-Connection": "keep-alive", "Upgrade": "h2c"}


def emit(session_id, event_type, data=None, ephemeral=None):
    event = {"id": "ev-%d" % NEXT_EVENT[0], "type": event_type, "data": data or {}}
    NEXT_EVENT[0] += 1
    if ephemeral is not None:
        event["ephemeral"] = ephemeral
    send({"jsonrpc": "2.0", "method": "session.event", "params": {"sessionId": session_id, "event": event}})


# The host requests this stand-in sent and still waits on, by request id.
HOST_REQUESTS = {}
# Per session: the tool calls parked on the host, the answers received, how many to record.
TOOL_CALLS = {}


def take_host_answer(message):
    request = HOST_REQUESTS.pop(message.get("id"), None)
    if request is None:
        return
    outcome = {"result": message["result"]} if "result" in message else {"error": message.get("error", {}).get("message")}
    if request["kind"] == "permission":
        log({"event": "permission_result", "request": request["request"], **outcome})
        return
    session_id = request["session"]
    log({"event": "tool_result", "toolCallId": request["call"], **outcome})
    calls = TOOL_CALLS.get(session_id)
    if calls is None:
        return
    calls["answered"].append(request["call"])
    if len(calls["answered"]) == len(calls["ids"]) and session_id in SESSIONS:
        for call in calls["answered"][:calls["recorded"]]:
            emit(session_id, "external_tool.completed", {"toolCallId": call})
        emit(session_id, "session.error", {"errorType": "max_tool_turns", "message": "tool turn limit reached"})
        emit(session_id, "session.idle", {}, True)
        del TOOL_CALLS[session_id]


def request_host(method, params, record):
    host_id = NEXT_HOST_ID[0]
    NEXT_HOST_ID[0] += 1
    HOST_REQUESTS[host_id] = record
    send({"jsonrpc": "2.0", "id": host_id, "method": method, "params": params})


def call_tools(session_id, message_id, action):
    calls = action["tools"]
    requests = [{"toolCallId": c["id"], "name": c["name"], "arguments": c.get("arguments", {})} for c in calls]
    emit(session_id, "assistant.message", {"messageId": message_id, "content": "", "toolRequests": requests})
    by_id = {c["id"]: c for c in calls}
    order = action.get("park", [c["id"] for c in calls])
    TOOL_CALLS[session_id] = {"ids": order, "answered": [], "recorded": action.get("recorded", len(order))}
    for call in order:
        request_host("tool.call", {"sessionId": session_id, "toolCallId": call, "toolName": by_id[call]["name"],
                                   "arguments": by_id[call].get("arguments", {})},
                     {"kind": "tool", "session": session_id, "call": call})


def run_inference(session_id, prompt):
    scripts = SCENARIO.get("inferences", [["turn_start", "http", "deltas", "usage", "idle"]])
    script = scripts[min(SENDS[0], len(scripts) - 1)]
    SENDS[0] += 1
    message_id = "m%d" % SENDS[0]
    for action in script:
        if action == "http":
            action = {"http": {}}
        if action == "turn_start":
            emit(session_id, "assistant.turn_start", {"turnId": "t%d" % SENDS[0]})
        elif action == "idle":
            emit(session_id, "session.idle", {}, True)
        elif action == "usage":
            emit(session_id, "assistant.usage", {"model": "gpt-5", "inputTokens": 12, "outputTokens": 3}, True)
        elif action == "die":
            log({"event": "die"})
            sys.exit(9)
        elif action == "deltas":
            deltas = SCENARIO.get("deltas", ["Hel", "lo"])
            if "timed_deltas" in SCENARIO:
                deltas = []
                for _ in range(SCENARIO["timed_deltas"]):
                    deltas.append("%.6f;" % time.time())
                    emit(session_id, "assistant.message_delta", {"messageId": message_id, "deltaContent": deltas[-1]}, True)
            for delta in ([] if "timed_deltas" in SCENARIO else deltas):
                emit(session_id, "assistant.message_delta", {"messageId": message_id, "deltaContent": delta}, True)
            emit(session_id, "assistant.message", {"messageId": message_id, "content": "".join(deltas)})
        elif "sleep" in action:
            time.sleep(action["sleep"])
        elif "tools" in action:
            call_tools(session_id, message_id, action)
        elif "permission" in action:
            request_host("permission.request", {"sessionId": session_id, "requestId": "p%d" % NEXT_HOST_ID[0],
                                                "permissionRequest": action["permission"]},
                         {"kind": "permission", "request": action["permission"]})
        elif "event" in action:
            emit(session_id, action["event"], action.get("data"), action.get("ephemeral"))
        elif "http" in action:
            options = action["http"]
            params = {"method": "POST", "url": options.get("url", SCENARIO.get("upstream", "")),
                      "headers": options.get("headers", DEFAULT_HEADERS),
                      "body": options.get("body", json.dumps({"prompt": prompt})), "sessionId": session_id}
            result = http_exchange(params)
            log({"event": "http_result", "status": result.get("status"), "body": result.get("body"), "error": result.get("error")})
            failed = "error" in result or result.get("status", 0) >= 400
            if failed and options.get("stop_on_error", True):
                emit(session_id, "session.error", {"errorType": "model_call", "message": result.get("error") or result.get("body", ""),
                                                   "statusCode": result.get("status", 0)})
                emit(session_id, "session.idle", {}, True)
                return


log({"event": "start", "pid": os.getpid(), "args": sys.argv[1:], "copilot_home": os.environ.get("COPILOT_HOME")})
while True:
    message = next_message()
    if message is None:
        break
    method = message.get("method")
    if method is None and "id" in message:
        take_host_answer(message)
    elif method == "initialize":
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
        created = {"sessionId": session_id}
        if "gates_turn_start" in SCENARIO:
            created["gatesTurnStart"] = SCENARIO["gates_turn_start"]
        answer(message, created)
    elif method == "fake.emitEvents":
        session_id = message.get("params", {}).get("sessionId")
        for event in message.get("params", {}).get("events", SCENARIO.get("session_events", [])):
            send({"jsonrpc": "2.0", "method": "session.event", "params": {"sessionId": session_id, "event": event}})
        answer(message, {})
    elif method in ("session.send", "session.sendMessages", "session.history.importConversation"):
        params = message.get("params", {})
        session_id = params.get("sessionId")
        if session_id not in SESSIONS:
            fail(message, "no session " + str(session_id))
            continue
        if method == "session.history.importConversation":
            if SCENARIO.get("import", "ok") == "fail":
                fail(message, "the history import was refused by the scenario")
            else:
                answer(message, {})
            continue
        answer(message, {})
        run_inference(session_id, params.get("prompt", ""))
    elif method == "session.history.truncate":
        session_id = message.get("params", {}).get("sessionId")
        if session_id not in SESSIONS:
            fail(message, "no session " + str(session_id))
        elif SCENARIO.get("history_truncate", "ok") == "fail":
            fail(message, "the history truncation was refused by the scenario")
        else:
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
        log({"event": "exit", "pid": os.getpid()})
        sys.exit(0)
    elif "id" in message and method:
        send({"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32601, "message": "unknown method " + method}})
log({"event": "exit", "pid": os.getpid()})
