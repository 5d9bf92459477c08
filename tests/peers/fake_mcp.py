#!/usr/bin/env python3
"""A stdio MCP server that misbehaves on request, for the client's tests (stdlib only).

Options:
  --never-initialize    read requests and never answer any
  --noisy-stderr        first write a line of bytes that are not UTF-8 and a 1 MB line to stderr
  --spawn-sleeper FILE  start `sleep 1000` in the server's process group and write its pid to FILE
  --marker FILE         create FILE on start
  --pid-file FILE       write the server's own pid to FILE
  --protocol VERSION    answer initialize with this protocol version
  --ping-first          send the client a ping request before answering initialize
  --tools-file FILE     serve the tools named in FILE (one a line, read at every tools/list), each
                        answering like "say"
  --ignore-eof          keep running (and ignore SIGTERM) once standard input ends
  --resources FILE      answer resources/list and resources/read from the JSON object in FILE:
                        {"list": ANSWER, "read": {URI: ANSWER}}, where ANSWER is {"result": …},
                        {"error": …} or "silent" (never answered); "list" may be an array of
                        answers, one per request, the last repeated; an unknown URI gets -32002

It serves one tool, "say", which answers "said: " followed by its "text" argument.
"""
import json
import subprocess
import sys


def arg(name):
    if name in sys.argv:
        return sys.argv[sys.argv.index(name) + 1]
    return None


def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def main():
    if arg("--pid-file"):
        with open(arg("--pid-file"), "w") as f:
            f.write(str(__import__("os").getpid()))
    if arg("--marker"):
        with open(arg("--marker"), "w") as f:
            f.write("started\n")
    if arg("--spawn-sleeper"):
        sleeper = subprocess.Popen(["sleep", "1000"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        with open(arg("--spawn-sleeper"), "w") as f:
            f.write(str(sleeper.pid))
    if "--noisy-stderr" in sys.argv:
        err = sys.stderr.buffer
        err.write(b"bad bytes \xff\xfe here\n")
        err.write(b"x" * (1024 * 1024) + b"\n")
        err.write(b"after the long line\n")
        err.flush()
    silent = "--never-initialize" in sys.argv
    protocol = arg("--protocol")
    pinged = False
    listed = 0
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        message = json.loads(line)
        if silent:
            continue
        method = message.get("method")
        ident = message.get("id")
        if method is None:
            continue  # an answer to our ping
        if ident is None:
            continue  # a notification
        if method == "initialize":
            if "--ping-first" in sys.argv and not pinged:
                pinged = True
                send({"jsonrpc": "2.0", "id": "srv-1", "method": "ping"})
                send({"jsonrpc": "2.0", "id": "srv-2", "method": "sampling/createMessage", "params": {}})
            version = protocol or message["params"]["protocolVersion"]
            send({"jsonrpc": "2.0", "id": ident, "result": {
                "protocolVersion": version, "capabilities": {"tools": {}},
                "serverInfo": {"name": "fake", "version": "1"}}})
        elif method == "tools/list":
            names = ["say"]
            if arg("--tools-file"):
                with open(arg("--tools-file")) as f:
                    names = [n.strip() for n in f if n.strip()]
            send({"jsonrpc": "2.0", "id": ident, "result": {"tools": [{
                "name": n, "description": "Repeats the text",
                "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}} for n in names]}})
        elif method in ("resources/list", "resources/read") and arg("--resources"):
            with open(arg("--resources")) as f:
                table = json.load(f)
            if method == "resources/list":
                answer = table.get("list", {"result": {"resources": []}})
                if isinstance(answer, list):  # one per request, the last repeated
                    answer = answer[min(listed, len(answer) - 1)]
                listed += 1
            else:
                uri = message.get("params", {}).get("uri")
                answer = table.get("read", {}).get(
                    uri, {"error": {"code": -32002, "message": "Resource not found", "data": {"uri": uri}}})
            if answer != "silent":
                send(dict({"jsonrpc": "2.0", "id": ident}, **answer))
        elif method == "tools/call":
            text = message["params"].get("arguments", {}).get("text", "")
            send({"jsonrpc": "2.0", "id": ident, "result": {"content": [{"type": "text", "text": "said: " + text}]}})
        elif method == "ping":
            send({"jsonrpc": "2.0", "id": ident, "result": {}})
        else:
            send({"jsonrpc": "2.0", "id": ident, "error": {"code": -32601, "message": "Method not found"}})
    if "--ignore-eof" in sys.argv:
        import signal
        import time
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        while True:
            time.sleep(1000)


if __name__ == "__main__":
    main()
