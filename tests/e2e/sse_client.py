#!/usr/bin/env python3
"""A small client of the daemon's HTTP API for tests, on the standard library only.

As a module: `open_stream` opens a server-sent-event stream over http.client and `SseReader`
cuts it into frames, keeping each frame's bytes as they came.

As a program (`sse_client.py drive --port P --token T [--schemas DIR]`) it is driven by a
test over its standard input: one JSON command per line, one JSON answer per line. Each open
stream has a reader thread of its own (unless opened with "read": false, a stalled client,
until "resume"), so many streams are followed at once. Every `data:` body of a stream opened
with a "schema", and every body of a request given "schemas", is checked with jsonschema
against DIR/<name>.json; failures come back in "invalid".

Commands (answers in brackets):
  {"op":"open","name":N,"path":P,"schema":S,"read":true,"rcvbuf":B,"token":true,"watch_file":F}
      [{"status":200} or {"status":503,"body":...}]; with "watch_file", every frame carries
      "file": the text of F when the frame arrived (what a client could read by then)
  {"op":"resume","name":N}                                  [{"ok":true}]
  {"op":"frames","name":N,"count":C,"timeout":T,"max_data":D}
      [{"frames":[...],"ended":b,"invalid":[...]}; data longer than D left out]
  {"op":"until_end","name":N,"timeout":T}                   [the same, once the stream ended]
  {"op":"close","name":N}                                   [{"ok":true}]
  {"op":"request","method":M,"path":P,"token":true,"schemas":{"200":S},"body":B,"content_type":C}
      [{"status":...,"body":...,"invalid":[...]}]; B is sent as it is, with C as its Content-Type
  {"op":"quit"}
A frame is {"id": text or null, "data": text or null, "comment": bool, "raw": text}; "frames"
leaves keep-alive comments out of the count and out of the answer, and counts them in
"comments".
"""

import argparse
import http.client
import json
import os
import socket
import sys
import threading
import time


class Connection(http.client.HTTPConnection):
    """An HTTP/1.1 connection whose receive buffer may be made small before it connects, so
    that a client that stops reading fills its buffers quickly."""

    def __init__(self, host, port, rcvbuf=None, timeout=60):
        super().__init__(host, port, timeout=timeout)
        self.rcvbuf = rcvbuf

    def connect(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if self.rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        sock.settimeout(self.timeout)
        sock.connect((self.host, self.port))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # http.client lets go of the socket once a response will close it; a stream is hung up
        # through this reference.
        self.sock = self.raw_sock = sock


def open_stream(port, token, path, rcvbuf=None, host="127.0.0.1", timeout=60):
    """Sends GET `path` and returns (connection, response) once the head has arrived."""
    conn = Connection(host, port, rcvbuf=rcvbuf, timeout=timeout)
    headers = {"Accept": "text/event-stream"}
    if token:
        headers["Authorization"] = "Bearer " + token
    conn.request("GET", path, headers=headers)
    return conn, conn.getresponse()


class SseReader:
    """Frames of a server-sent-event body: lines up to an empty line. A frame of comment lines
    only (": ") is a keep-alive."""

    def __init__(self, response):
        self.response = response

    def next_frame(self):
        """The next frame as a dict, or None at the end of the stream."""
        raw = b""
        fields = {"id": None, "data": None}
        comment = True
        while True:
            line = self.response.readline()
            if not line:
                return None
            raw += line
            text = line.decode("utf-8")
            if text == "\n":
                if raw == b"\n":
                    raw = b""
                    continue
                return {"id": fields["id"], "data": fields["data"], "comment": comment, "raw": raw.decode("utf-8")}
            if text.startswith(":"):
                continue
            comment = False
            name, _, value = text.rstrip("\n").partition(":")
            if value.startswith(" "):
                value = value[1:]
            if name == "data" and fields["data"] is not None:
                fields["data"] += "\n" + value
            else:
                fields[name] = value


def explain(e):
    """The message, or for a failed oneOf/anyOf of tagged alternatives the errors of the
    alternative whose tag matched (the others only say their tag differs)."""
    if not e.context:
        return e.message[:300]
    groups = {}
    for c in e.context:
        groups.setdefault(c.relative_schema_path[0], []).append(c)
    matched = [g for g in groups.values()
               if not any(list(c.relative_schema_path)[-3:] == ["properties", "type", "const"] for c in g)]
    if len(matched) != 1:
        return e.message[:300]
    return "; ".join(f"{c.json_path}: {explain(c)}" for c in matched[0])


class Schemas:
    """Validators of DIR/<name>.json, built once each."""

    def __init__(self, directory):
        self.directory = directory
        self.validators = {}

    def check(self, name, text):
        """The validation errors of the JSON `text` against schema `name` (empty: valid)."""
        if not name or not self.directory:
            return []
        import jsonschema
        validator = self.validators.get(name)
        if validator is None:
            with open(os.path.join(self.directory, name + ".json"), encoding="utf-8") as f:
                schema = json.load(f)
            jsonschema.Draft202012Validator.check_schema(schema)
            validator = jsonschema.Draft202012Validator(schema)
            self.validators[name] = validator
        try:
            document = json.loads(text)
        except ValueError as e:
            return [f"{name}: not JSON: {e}"]
        return [f"{name}: {e.json_path}: " + explain(e) for e in validator.iter_errors(document)]


def shortened(frame, max_data):
    """The frame without its data and bytes when its data is longer than `max_data`, keeping
    their sizes, so that an answer about many large frames stays small."""
    if frame["data"] is None or len(frame["data"]) <= max_data:
        return frame
    return dict(frame, data=None, raw=None, size=len(frame["data"]))


class Stream:
    def __init__(self, conn, response, schema, schemas, watch_file=None):
        self.conn = conn
        self.reader = SseReader(response)
        self.schema = schema
        self.schemas = schemas
        self.watch_file = watch_file
        self.frames = []
        self.comments = 0
        self.ended = False
        self.error = None
        self.cond = threading.Condition()
        self.thread = None

    def start(self):
        if self.thread is None:
            self.thread = threading.Thread(target=self.run, daemon=True)
            self.thread.start()

    def run(self):
        try:
            while True:
                frame = self.reader.next_frame()
                if frame is None:
                    break
                if self.watch_file and not frame["comment"]:
                    try:
                        with open(self.watch_file, encoding="utf-8", errors="replace") as f:
                            frame["file"] = f.read()
                    except OSError:
                        frame["file"] = None
                with self.cond:
                    if frame["comment"]:
                        self.comments += 1
                    else:
                        self.frames.append(frame)
                    self.cond.notify_all()
        except (OSError, ValueError, http.client.HTTPException) as e:
            self.error = repr(e)
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def take(self, count, timeout, until_end=False, max_data=None):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not self.ended and (until_end or len(self.frames) < count):
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            n = len(self.frames) if until_end else min(count, len(self.frames))
            taken, self.frames = self.frames[:n], self.frames[n:]
            answer = {"frames": taken, "ended": self.ended and not self.frames, "comments": self.comments}
            if self.error:
                answer["error"] = self.error
        # Checked here rather than by the reader, which must keep up with the stream.
        invalid = [problem for frame in taken if frame["data"] is not None
                   for problem in self.schemas.check(self.schema, frame["data"])]
        answer["invalid"] = invalid[:5] + ([f"... {len(invalid) - 5} more"] if len(invalid) > 5 else [])
        if max_data is not None:
            answer["frames"] = [shortened(frame, max_data) for frame in taken]
        return answer


def drive(args):
    schemas = Schemas(args.schemas)
    streams = {}

    def reply(value):
        sys.stdout.write(json.dumps(value) + "\n")
        sys.stdout.flush()

    reply({"ready": True})
    for line in sys.stdin:
        if not line.strip():
            continue
        cmd = json.loads(line)
        op = cmd.get("op")
        token = args.token if cmd.get("token", True) else None
        try:
            if op == "quit":
                reply({"ok": True})
                break
            if op == "open":
                conn, response = open_stream(args.port, token, cmd["path"], rcvbuf=cmd.get("rcvbuf"))
                answer = {"status": response.status, "content_type": response.getheader("Content-Type")}
                if response.status != 200:
                    answer["body"] = response.read().decode("utf-8")
                    conn.close()
                else:
                    stream = Stream(conn, response, cmd.get("schema"), schemas, cmd.get("watch_file"))
                    streams[cmd["name"]] = stream
                    if cmd.get("read", True):
                        stream.start()
                reply(answer)
            elif op == "resume":
                streams[cmd["name"]].start()
                reply({"ok": True})
            elif op in ("frames", "until_end"):
                stream = streams[cmd["name"]]
                stream.start()
                reply(stream.take(cmd.get("count", 0), cmd.get("timeout", 30), until_end=op == "until_end",
                                  max_data=cmd.get("max_data")))
            elif op == "close":
                stream = streams.pop(cmd["name"])
                try:
                    stream.conn.raw_sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                stream.conn.raw_sock.close()
                reply({"ok": True})
            elif op == "request":
                conn = Connection("127.0.0.1", args.port)
                headers = {"Authorization": "Bearer " + token} if token else {}
                body = cmd.get("body")
                if body is not None and cmd.get("content_type"):
                    headers["Content-Type"] = cmd["content_type"]
                conn.request(cmd.get("method", "GET"), cmd["path"],
                             body=body.encode("utf-8") if body is not None else None, headers=headers)
                response = conn.getresponse()
                body = response.read().decode("utf-8")
                conn.close()
                schema = cmd.get("schemas", {}).get(str(response.status))
                reply({"status": response.status, "body": body, "invalid": schemas.check(schema, body)})
            else:
                reply({"error": f"unknown op {op!r}"})
        except (OSError, KeyError, ValueError, http.client.HTTPException) as e:
            reply({"error": repr(e)})
    for stream in streams.values():
        stream.conn.raw_sock.close()


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    d = sub.add_parser("drive")
    d.add_argument("--port", type=int, required=True)
    d.add_argument("--token", required=True)
    d.add_argument("--schemas")
    args = parser.parse_args()
    if args.command == "drive":
        drive(args)


if __name__ == "__main__":
    main()
