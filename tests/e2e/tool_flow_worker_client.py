#!/usr/bin/python3
"""The tool-flow worker's outside peer: frames built and read by protobuf's own classes.

The message classes are generated at run time with protoc from tool_flow_worker.proto (beside
this file), so the product's hand-written codec is checked against protobuf itself.

    tool_flow_worker_client.py run --worker BIN --plan FILE
        Starts BIN with OSTRAWIND_TOOL_FLOW_WORKER=1, carries out the plan (a JSON list of
        steps, below) and prints one line per event read, then "status N" (or "signal N")
        and, when the worker wrote any, "stderr <text>".
    tool_flow_worker_client.py codec
        Reads JSON lines {"message": "WorkerRequest"|"WorkerEvent", "hex": ...} (or "text": the
        message in text format instead of "hex"); for each,
        prints {"text": <text format, one line>, "hex": <protobuf's own serialisation>}, or
        {"error": ...} when protobuf refuses the bytes.

Plan steps:
    {"op": "setup", "limits": {...}, "version": 1}   a SetupRequest (limits optional)
    {"op": "run", "code": "...", "inputs": {"name": "id"}}   a RunScriptRequest of FunctionRefs
    {"op": "reply", "value": J} | {"op": "reply", "exception": [type, message]} |
    {"op": "reply", "not_handled": true} | {"op": "reply"}     a CallReply to the last host or
        system call ("call_id" overrides the id)
    {"op": "name", "value": J} | {"op": "name"}      a NameReply: a value, or undefined
    {"op": "send", "text": "..."}                    any WorkerRequest, in text format
    {"op": "raw", "hex": "..."}                      bytes as they are
    {"op": "await"}                                  reads events up to one that is not output
    {"op": "close_output"}                           closes our end of the worker's stdout
    {"op": "wait", "seconds": S}                     waits S seconds (a host slow to answer)
    {"op": "close"}                                  closes its stdin, reads to the end, waits
J is JSON; {"$function": name}, {"$tuple": [...]} and {"$float": "inf"} stand for the kinds JSON
lacks, and an integer beyond 64 bits travels as a big integer.
"""

import argparse
import binascii
import json
import os
import select
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT_S = 120


def load_schema():
    out = tempfile.mkdtemp(prefix="ow-tool-flow-proto-")
    subprocess.run(["protoc", "--python_out=" + out, "-I", HERE, os.path.join(HERE, "tool_flow_worker.proto")],
                   check=True)
    sys.path.insert(0, out)
    import tool_flow_worker_pb2  # noqa: E402
    return tool_flow_worker_pb2


pb = load_schema()
from google.protobuf import text_format  # noqa: E402


# --- values ---------------------------------------------------------------------------------

def to_value(j):
    v = pb.ScriptValue()
    if j is None:
        v.none.SetInParent()
    elif isinstance(j, bool):
        v.bool_value = j
    elif isinstance(j, int):
        if -2**63 <= j < 2**63:
            v.int_value = j
        else:
            v.big_int.negative = j < 0
            m = abs(j)
            v.big_int.magnitude = m.to_bytes((m.bit_length() + 7) // 8, "big")
    elif isinstance(j, float):
        v.float_value = j
    elif isinstance(j, str):
        v.str_value = j
    elif isinstance(j, list):
        v.list.SetInParent()
        for item in j:
            v.list.items.append(to_value(item))
    elif isinstance(j, dict) and "$function" in j:
        v.function.name = j["$function"]
    elif isinstance(j, dict) and "$tuple" in j:
        v.tuple.SetInParent()
        for item in j["$tuple"]:
            v.tuple.items.append(to_value(item))
    elif isinstance(j, dict) and "$float" in j:
        v.float_value = float(j["$float"])
    elif isinstance(j, dict):
        v.dict.SetInParent()
        for key, item in j.items():
            pair = v.dict.pairs.add()
            pair.key.CopyFrom(to_value(key))
            pair.value.CopyFrom(to_value(item))
    else:
        raise ValueError("no script value for %r" % (j,))
    return v


def render(v):
    kind = v.WhichOneof("kind")
    if kind is None:
        return "<no kind>"
    if kind == "none":
        return "None"
    if kind in ("bool_value", "int_value", "float_value", "str_value"):
        return repr(getattr(v, kind))
    if kind == "big_int":
        n = int.from_bytes(v.big_int.magnitude, "big")
        return "big(%d)" % (-n if v.big_int.negative else n)
    if kind == "list":
        return "[" + ", ".join(render(i) for i in v.list.items) + "]"
    if kind == "tuple":
        items = [render(i) for i in v.tuple.items]
        return "(" + ", ".join(items) + ("," if len(items) == 1 else "") + ")"
    if kind == "bytes_value":
        return repr(v.bytes_value)
    if kind in ("set", "frozen_set"):
        return "%s({%s})" % (kind, ", ".join(render(i) for i in getattr(v, kind).items))
    if kind == "dict":
        return "{" + ", ".join(render(p.key) + ": " + render(p.value) for p in v.dict.pairs) + "}"
    if kind == "function":
        return "<function %s>" % v.function.name
    if kind == "repr":
        return "repr(%r)" % v.repr
    if kind == "exception":
        return "exception(%s, %r)" % (v.exception.exc_type, v.exception.arg)
    if kind in ("type", "builtin_function", "type_alias"):
        return "%s(%s)" % (kind, getattr(v, kind).name)
    if kind == "cycle":
        return "cycle(%r)" % v.cycle.text
    return kind


def render_text(text):
    if len(text) > 4096:
        return "(%d bytes)" % len(text.encode())
    return repr(text)


def render_event(e):
    kind = e.WhichOneof("kind")
    if kind == "output":
        return "output %s" % render_text(e.output.text) + ("" if e.output.stream == 1 else " stream=%d" % e.output.stream)
    if kind == "host_call":
        h = e.host_call
        args = [render(a) for a in h.args] + ["%s=%s" % (render(p.key), render(p.value)) for p in h.kwargs]
        return "host_call %s(%s) id=%d%s" % (h.function_name, ", ".join(args), h.call_id,
                                             " method" if h.method_call else "")
    if kind == "system_call":
        s = e.system_call
        op = s.WhichOneof("operation")
        detail = ""
        if op == "open":
            detail = "(%r, %r)" % (s.open.path, s.open.mode)
        elif op == "sleep":
            detail = "(%r)" % s.sleep.seconds
        return "system_call %s%s id=%d" % (op, detail, s.call_id)
    if kind == "name_query":
        return "name_query %s" % e.name_query.name
    if kind == "finished":
        line = "finished " + (render(e.finished.value) if e.finished.HasField("value") else "<no value>")
        if e.HasField("max_duration_micros"):
            line += " max_duration_micros=%d" % e.max_duration_micros
        return line
    if kind == "error":
        x = e.error.exception
        return "error %s: %s" % (x.exc_type, x.message)
    if kind == "fatal":
        return "fatal " + e.fatal.message
    if kind == "ack":
        return "ack"
    return kind or "<no kind>"


# --- the worker -----------------------------------------------------------------------------

class Worker:
    def __init__(self, binary):
        env = dict(os.environ)
        env["OSTRAWIND_TOOL_FLOW_WORKER"] = "1"
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.buffer = b""
        self.stdout_open = True
        self.last_call_id = 0
        self.total_execution_micros = []

    def send(self, request):
        self.write(struct.pack("<I", request.ByteSize()) + request.SerializeToString())

    def write(self, data):
        try:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
        except BrokenPipeError:
            print("write failed: broken pipe")

    def read_exactly(self, n):
        fd = self.proc.stdout.fileno()
        while len(self.buffer) < n:
            ready, _, _ = select.select([fd], [], [], TIMEOUT_S)
            if not ready:
                raise TimeoutError("no event within %d s" % TIMEOUT_S)
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                return None
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def read_event(self):
        if not self.stdout_open:
            return None
        prefix = self.read_exactly(4)
        if prefix is None:
            if self.buffer:
                print("trailing bytes %s" % binascii.hexlify(self.buffer).decode())
            return None
        (length,) = struct.unpack("<I", prefix)
        payload = self.read_exactly(length)
        if payload is None:
            print("truncated event")
            return None
        event = pb.WorkerEvent()
        event.ParseFromString(payload)
        kind = event.WhichOneof("kind")
        if kind == "host_call":
            self.last_call_id = event.host_call.call_id
        elif kind == "system_call":
            self.last_call_id = event.system_call.call_id
        if kind == "finished":
            self.total_execution_micros.append(event.total_execution_micros)
        elif event.total_execution_micros:
            print("total_execution_micros on a %s event" % kind)
        print(render_event(event))
        return event

    def finish(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        while self.read_event() is not None:
            pass
        status = self.proc.wait(timeout=TIMEOUT_S)
        err = self.proc.stderr.read().decode(errors="replace")
        print("status %d" % status if status >= 0 else "signal %d" % -status)
        if err:
            print("stderr " + repr(err))


def run_plan(binary, plan):
    w = Worker(binary)
    for step in plan:
        op = step["op"]
        request = pb.WorkerRequest()
        if op == "setup":
            request.setup.script_name = "tool_flow.py"
            request.setup.interpreter_version = "0.0.21"
            request.setup.protocol_version = step.get("version", 1)
            if "limits" in step:
                request.setup.limits.SetInParent()
                for key, value in step["limits"].items():
                    setattr(request.setup.limits, key, value)
            w.send(request)
        elif op == "run":
            request.run_script.code = step["code"]
            request.run_script.skip_type_check = True
            for name, ident in step.get("inputs", {}).items():
                item = request.run_script.inputs.add()
                item.name = name
                item.value.function.name = ident
            w.send(request)
        elif op == "reply":
            request.call_reply.call_id = step.get("call_id", w.last_call_id)
            if "value" in step:
                request.call_reply.result.value.CopyFrom(to_value(step["value"]))
            elif "exception" in step:
                request.call_reply.result.exception.exc_type = step["exception"][0]
                request.call_reply.result.exception.message = step["exception"][1]
            elif step.get("not_handled"):
                request.call_reply.result.not_handled.SetInParent()
            else:
                request.call_reply.SetInParent()
            w.send(request)
        elif op == "name":
            if "value" in step:
                request.name_reply.value.CopyFrom(to_value(step["value"]))
            else:
                request.name_reply.SetInParent()
            w.send(request)
        elif op == "send":
            text_format.Parse(step["text"], request)
            w.send(request)
        elif op == "raw":
            w.write(binascii.unhexlify(step["hex"]))
        elif op == "await":
            while True:
                event = w.read_event()
                if event is None or event.WhichOneof("kind") != "output":
                    break
        elif op == "wait":
            time.sleep(step["seconds"])
        elif op == "close_output":
            w.proc.stdout.close()
            w.stdout_open = False
        elif op == "close":
            break
        else:
            raise ValueError("unknown step " + op)
    w.finish()


def run_codec():
    for line in sys.stdin:
        item = json.loads(line)
        message = getattr(pb, item["message"])()
        try:
            if "text" in item:
                text_format.Parse(item["text"], message)
            else:
                message.ParseFromString(binascii.unhexlify(item["hex"]))
        except Exception as e:  # protobuf's DecodeError, among others
            print(json.dumps({"error": str(e)}), flush=True)
            continue
        print(json.dumps({"text": text_format.MessageToString(message, as_one_line=True),
                          "hex": binascii.hexlify(message.SerializeToString()).decode()}), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["run", "codec"])
    parser.add_argument("--worker")
    parser.add_argument("--plan")
    args = parser.parse_args()
    if args.mode == "codec":
        run_codec()
    else:
        with open(args.plan) as f:
            plan = json.load(f)
        run_plan(args.worker, plan)


if __name__ == "__main__":
    main()
