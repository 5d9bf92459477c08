#!/usr/bin/env python3
"""A language server that misbehaves on purpose, for the client's tests.

Usage: fake_lsp.py MODE [LOG]. Every message received is appended to LOG (JSON lines) when
given. Modes:
  ok                     answers everything; definition gives one location in the document
  no-init                never answers initialize
  die-mid-request        writes to stderr and exits when asked for a definition
  apply-edit             asks workspace/applyEdit before answering a definition; logs the answer
  content-modified-once  answers the first definition with -32801, then a location
  content-modified-twice answers every definition with -32801
  huge-length            announces Content-Length: 4294967295 instead of a definition answer
  ignore-shutdown        starts a child in its group, ignores shutdown and exit
  empty-first            answers the first definition with [], later ones with a location
  exit-before-init       exits as soon as it is asked to initialize
  big-capabilities       answers initialize with a capabilities object of about 10000 bytes
  will-rename            answers workspace/willRenameFiles with one edit of the renamed file
  will-rename-create     the same edit, then a create of the rename's destination
Diagnostics modes (pushed diagnostics go to the document just opened):
  push-late              no pull support; publishes one diagnostic 2 s after each didOpen
  pull-empty-then-items  pull support; the first pull answers an empty items list, later pulls one item
  pull-unsupported       advertises pull but answers it with -32601; publishes one diagnostic on didOpen
  silent                 no pull support and never publishes
  sixty                  publishes 60 distinct diagnostics on didOpen
  exit-after-publish     closes its input, publishes one diagnostic on didOpen, then exits
  budget                 publishes at once for documents named a.* or b.*, never for the others
"""
import json
import os
import subprocess
import sys
import threading
import time

MODE = sys.argv[1] if len(sys.argv) > 1 else "ok"
LOG = sys.argv[2] if len(sys.argv) > 2 else os.environ.get("FAKE_LSP_LOG")
stdin = sys.stdin.buffer
stdout = sys.stdout.buffer


def log(entry):
    if LOG:
        with open(LOG, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def read_message():
    length = None
    while True:
        line = stdin.readline()
        if not line:
            return None
        line = line.strip()
        if not line:
            break
        name, _, value = line.decode("ascii").partition(":")
        if name.lower() == "content-length":
            length = int(value.strip())
    body = stdin.read(length)
    return json.loads(body)


send_lock = threading.Lock()


def send(message):
    body = json.dumps(message).encode("utf-8")
    with send_lock:
        stdout.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        stdout.flush()


def diagnostic(line, message, severity=1):
    return {"range": {"start": {"line": line, "character": 0}, "end": {"line": line, "character": 4}},
            "severity": severity, "message": message, "source": "fake"}


def publish(uri, diagnostics):
    send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
          "params": {"uri": uri, "diagnostics": diagnostics}})


def answer(msg_id, result=None, error=None):
    reply = {"jsonrpc": "2.0", "id": msg_id}
    if error is not None:
        reply["error"] = error
    else:
        reply["result"] = result
    send(reply)


documents = {}
definitions = 0
next_server_id = 1000
while True:
    message = read_message()
    if message is None:
        break
    log(message)
    method = message.get("method")
    msg_id = message.get("id")
    if method == "initialize":
        if MODE == "no-init":
            continue
        if MODE == "exit-before-init":
            sys.stderr.write("fake: refusing to start\n")
            sys.exit(3)
        if MODE == "big-capabilities":
            answer(msg_id, {"capabilities": {"definitionProvider": True,
                                             "experimental": {"padding": "x" * 10000}}})
            continue
        if MODE == "ignore-shutdown":
            child = subprocess.Popen(["sleep", "300"])
            log({"child_pid": child.pid})
        capabilities = {"definitionProvider": True, "referencesProvider": True}
        if MODE in ("pull-empty-then-items", "pull-unsupported"):
            capabilities["diagnosticProvider"] = {"interFileDependencies": False, "workspaceDiagnostics": False}
        answer(msg_id, {"capabilities": capabilities})
    elif method == "textDocument/didOpen":
        uri = message["params"]["textDocument"]["uri"]
        documents[uri] = message["params"]["textDocument"]["text"]
        name = uri.rsplit("/", 1)[-1]
        if MODE == "push-late":
            threading.Timer(2.0, publish, [uri, [diagnostic(0, "late problem")]]).start()
        elif MODE == "pull-unsupported":
            publish(uri, [diagnostic(0, "pushed problem", 2)])
        elif MODE == "sixty":
            publish(uri, [diagnostic(i, "problem %d" % i) for i in range(60)])
        elif MODE == "exit-after-publish":
            os.close(0)  # whatever comes next finds no reader
            publish(uri, [diagnostic(0, "last words")])
            sys.exit(0)
        elif MODE == "budget" and (name.startswith("a.") or name.startswith("b.")):
            publish(uri, [])
    elif method == "textDocument/diagnostic":
        pulls = documents.setdefault("#pulls", 0) + 1
        documents["#pulls"] = pulls
        if MODE == "pull-unsupported":
            answer(msg_id, error={"code": -32601, "message": "no pull here"})
        elif MODE == "pull-empty-then-items" and pulls == 1:
            answer(msg_id, {"kind": "full", "items": []})
        else:
            answer(msg_id, {"kind": "full", "items": [diagnostic(1, "pulled problem")]})
    elif method == "workspace/willRenameFiles" and MODE.startswith("will-rename"):
        rename = message["params"]["files"][0]
        changes = [{"textDocument": {"uri": rename["oldUri"], "version": None},
                    "edits": [{"range": {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 0}},
                               "newText": "// moved\n"}]}]
        if MODE == "will-rename-create":
            changes.append({"kind": "create", "uri": rename["newUri"]})
        answer(msg_id, {"documentChanges": changes})
    elif method == "shutdown":
        if MODE == "ignore-shutdown":
            continue
        answer(msg_id, None)
    elif method == "exit":
        if MODE == "ignore-shutdown":
            continue
        sys.exit(0)
    elif msg_id is not None and "method" not in message:
        continue  # an answer to our own request, already logged
    elif method and method.startswith("textDocument/"):
        if msg_id is None:
            continue
        definitions += 1
        uri = message["params"]["textDocument"]["uri"]
        location = [{"uri": uri, "range": {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 1}}}]
        if MODE == "die-mid-request":
            sys.stderr.write("fatal: the index is corrupted\n")
            sys.stderr.flush()
            sys.exit(3)
        if MODE == "apply-edit":
            send({"jsonrpc": "2.0", "id": next_server_id, "method": "workspace/applyEdit",
                  "params": {"edit": {"changes": {}}}})
            next_server_id += 1
            reply = read_message()
            log({"applyEdit_answer": reply})
        if MODE == "content-modified-twice" or (MODE == "content-modified-once" and definitions == 1):
            answer(msg_id, error={"code": -32801, "message": "content modified"})
            continue
        if MODE == "huge-length":
            stdout.write(b"Content-Length: 4294967295\r\n\r\n")
            stdout.flush()
            continue
        if MODE == "empty-first" and definitions == 1:
            answer(msg_id, [])
            continue
        answer(msg_id, location)
    elif msg_id is not None:
        answer(msg_id, error={"code": -32601, "message": "unhandled " + str(method)})
