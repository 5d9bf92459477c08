"""A Chat Completions model on 127.0.0.1 for the whole-program tests.

Every request body is saved as <record dir>/<n>.json (n from 1, in arrival order), its headers
(names in lower case) as the JSON object <n>.headers just before. The answer is
streamed as server-sent events and follows the newest user message that carries a plan written
as "[calls=N usage=U]": while the request holds fewer than N tool results after that message the
model calls `glob` (with another pattern each time, as a model making progress would), then it
answers "all done". Each answer reports U prompt tokens (10 when the
plan gives none). A request without a plan is answered "all done".

The same message may script its calls as "[call NAME {JSON input}]", one per call in order: the
n-th call of the turn is the n-th of these, and `glob` once they run out.

A RULES file may come third: a JSON list of {"last": TEXT, "delay": SECONDS, "text": ANSWER} or
{"last": TEXT, "delay": SECONDS, "calls": [{"name": TOOL, "arguments": {...}}, ...]}. The first
rule whose TEXT is in the request's newest input (its messages after the last assistant message)
answers it (after waiting "delay" seconds, 0 when absent), with that text or those tool calls; a
request no rule matches follows its plan. A rule may name "system": TEXT instead of (or beside)
"last", matched against the request's system messages (a summary request's instructions), and
may answer {"status": CODE, "message": TEXT} as that HTTP error with TEXT as its error message.

A request that offers the tool `_infer_title` (a session title request) is answered from the
TITLES file named by the environment variable FAKE_TITLES: a JSON list whose n-th entry answers
the n-th title request (the last one answers every later request), {"title": TEXT} as a call of
`_infer_title` with that title, or {"status": CODE} as that HTTP error. Without the file a title
request is answered with the title "Untitled work".

The environment variable FAKE_STATUSES may name a JSON list whose n-th entry answers the n-th
request that is not a title request (the last one answers every later request): {"status":
CODE} as that HTTP error (with "retry_after": SECONDS as a Retry-After header), {"empty": true}
as a stream that ends at once with no chunk, or {} as the answer above.

With the environment variable FAKE_REFUSE_FORCED_CHOICE set, a request whose `tool_choice` names
a function is answered HTTP 400, as a server that cannot force a tool (before any status above).

Usage: fake_chat_completions.py PORT_FILE RECORD_DIR [RULES]
"""

import json
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PLAN = re.compile(r"\[calls=(\d+)(?: usage=(\d+))?\]")
CALL = re.compile(r"\[call (\w+) (\{[^\]]*\})\]")
lock = threading.Lock()
counter = [0]


def text_of(content):
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "".join(part.get("text", "") for part in content if isinstance(part, dict))
    return ""


def plan_of(messages):
    """The plan of the newest user message that has one, its scripted calls and the tool results
    after it."""
    for at in range(len(messages) - 1, -1, -1):
        message = messages[at]
        if message.get("role") != "user":
            continue
        text = text_of(message.get("content"))
        found = PLAN.search(text)
        if found:
            results = sum(1 for m in messages[at + 1:] if m.get("role") == "tool")
            scripted = [(name, args) for name, args in CALL.findall(text)]
            return int(found.group(1)), int(found.group(2) or 10), results, scripted
    return 0, 10, 0, []


def chunk(delta, finish=None, usage=None):
    body = {"id": "c", "object": "chat.completion.chunk", "created": 0, "model": "m-1",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    if usage is not None:
        body["usage"] = usage
    return "data: " + json.dumps(body) + "\n\n"


def load_rules():
    if len(sys.argv) < 4:
        return []
    with open(sys.argv[3]) as f:
        return json.load(f)


RULES = None
titles_seen = [0]
answers_seen = [0]


def scripted_status():
    """The entry of FAKE_STATUSES for the next request that is not a title request."""
    if not os.environ.get("FAKE_STATUSES"):
        return {}
    with open(os.environ["FAKE_STATUSES"]) as f:
        entries = json.load(f)
    with lock:
        n = answers_seen[0]
        answers_seen[0] += 1
    return entries[min(n, len(entries) - 1)] if entries else {}


def is_title_request(request):
    return any(t.get("function", {}).get("name") == "_infer_title" for t in request.get("tools") or [])


def title_answer():
    """The status and body of the next title request's answer."""
    entries = [{"title": "Untitled work"}]
    if os.environ.get("FAKE_TITLES"):
        with open(os.environ["FAKE_TITLES"]) as f:
            entries = json.load(f)
    with lock:
        n = titles_seen[0]
        titles_seen[0] += 1
    entry = entries[min(n, len(entries) - 1)]
    if "status" in entry:
        return entry["status"], json.dumps({"error": {"message": "scripted failure", "type": "server_error"}})
    call = {"index": 0, "id": "call_title_%d" % n, "type": "function",
            "function": {"name": "_infer_title", "arguments": json.dumps({"title": entry["title"]})}}
    usage = {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}
    return 200, chunk({"role": "assistant", "tool_calls": [call]}) + chunk({}, "tool_calls", usage) + "data: [DONE]\n\n"


def rule_for(messages):
    newest = []
    for message in reversed(messages):
        if message.get("role") == "assistant":
            break
        newest.append(text_of(message.get("content")))
    text = "\n".join(reversed(newest))
    system = "\n".join(text_of(m.get("content")) for m in messages if m.get("role") in ("system", "developer"))
    for rule in RULES:
        if rule.get("last", "") in text and rule.get("system", "") in system:
            return rule
    return None


def answer(request):
    rule = rule_for(request.get("messages", []))
    if rule is not None:
        time.sleep(rule.get("delay", 0))
        usage = {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}
        if "calls" in rule:
            calls = [{"index": i, "id": "call_rule_%d" % i, "type": "function",
                      "function": {"name": c["name"], "arguments": json.dumps(c["arguments"])}}
                     for i, c in enumerate(rule["calls"])]
            events = [chunk({"role": "assistant", "tool_calls": calls}), chunk({}, "tool_calls", usage)]
        else:
            events = [chunk({"role": "assistant", "content": rule["text"]}), chunk({}, "stop", usage)]
        return "".join(events) + "data: [DONE]\n\n"
    calls, prompt_tokens, results, scripted = plan_of(request.get("messages", []))
    usage = {"prompt_tokens": prompt_tokens, "completion_tokens": 5, "total_tokens": prompt_tokens + 5}
    if results < calls:
        name, arguments = "glob", json.dumps({"pattern": "*.%d" % (results + 1)})
        if results < len(scripted):
            name, arguments = scripted[results]
        call = {"index": 0, "id": "call_%d" % (results + 1), "type": "function",
                "function": {"name": name, "arguments": arguments}}
        events = [chunk({"role": "assistant", "tool_calls": [call]}), chunk({}, "tool_calls", usage)]
    else:
        events = [chunk({"role": "assistant", "content": "all done"}), chunk({}, "stop", usage)]
    return "".join(events) + "data: [DONE]\n\n"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with lock:
            counter[0] += 1
            n = counter[0]
        try:
            request = json.loads(body)
        except ValueError:
            request = {}
        # Saved before the answer is made (a rule may hold it back), so a test that sees the
        # answer's effects finds the body, and one that waits for the body knows it arrived.
        with open(os.path.join(sys.argv[2], "%d.headers" % n), "w") as out:
            json.dump({k.lower(): v for k, v in self.headers.items()}, out)
        with open(os.path.join(sys.argv[2], "%d.json.tmp" % n), "wb") as out:
            out.write(body)
        os.rename(os.path.join(sys.argv[2], "%d.json.tmp" % n), os.path.join(sys.argv[2], "%d.json" % n))
        status, content_type = 200, "text/event-stream"
        headers = {}
        scripted = {} if is_title_request(request) else scripted_status()
        if os.environ.get("FAKE_REFUSE_FORCED_CHOICE") and isinstance(request.get("tool_choice"), dict):
            status, content_type = 400, "application/json"
            payload = json.dumps({"error": {"message": "tool_choice naming a function is not supported",
                                            "type": "invalid_request_error"}}).encode()
        elif "status" in scripted:
            status, content_type = scripted["status"], "application/json"
            if "retry_after" in scripted:
                headers["Retry-After"] = str(scripted["retry_after"])
            payload = json.dumps({"error": {"message": "scripted failure", "type": "server_error"}}).encode()
        elif scripted.get("empty"):
            payload = b"data: [DONE]\n\n"
        elif not is_title_request(request) and "status" in (rule_for(request.get("messages", [])) or {}):
            rule = rule_for(request.get("messages", []))
            time.sleep(rule.get("delay", 0))
            status, content_type = rule["status"], "application/json"
            payload = json.dumps({"error": {"message": rule.get("message", "scripted failure"),
                                            "type": "server_error"}}).encode()
        elif is_title_request(request):
            status, text = title_answer()
            if status != 200:
                content_type = "application/json"
            payload = text.encode()
        else:
            payload = answer(request).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


def main():
    global RULES
    RULES = load_rules()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(sys.argv[1] + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
