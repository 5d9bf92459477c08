#!/usr/bin/python3
"""Runs tool-flow scripts both through the worker and through this python3, and compares.

    tool_flow_oracle.py python FILE
        Runs FILE here: captures print, evaluates the trailing expression (the last top-level
        statement when it is an expression statement), reports the exception's type and message.
    tool_flow_oracle.py worker --worker BIN FILE
        The same through BIN started as the tool-flow worker (tool_flow_worker_client.py's frames).
    tool_flow_oracle.py compare --worker BIN FILE...
        Both, per file; prints "agree NAME" or "differ NAME" with both outcomes, and exits 1
        when any file differs.

Each prints one JSON object: {"output": text, "result": rendering, "error": [type, message]|null}.
A script may call `echo(...)`, a host function on both sides whose answer is the text of the
call ("echo(1, k='v')"), so positional, keyword and ** arguments are compared through it.

A corpus file may carry, in its leading comments, "# compare: KEY -- reason" lines where the
subset differs from CPython on purpose; the reason is mandatory. KEYs:
    type       only the exception's type is compared, not its message
    unordered  output lines and the result's characters are compared as multisets (set order)
    error      only that both raised an exception of the same type (output may differ)
and "# limits: key=value ..." sets the worker's limits (WorkerLimits fields) for the file,
and "# worker: TYPE: MESSAGE -- reason" where the subset refuses what CPython runs: the worker
must raise exactly that, and python3's outcome is not compared.
"""

import contextlib
import io
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def render(v):
    """The text tool_flow_worker_client.render gives the worker's value of the same kind."""
    if v is None:
        return "None"
    if isinstance(v, bool):
        return repr(v)
    if isinstance(v, int):
        return repr(v) if -2**63 <= v < 2**63 else "big(%d)" % v
    if isinstance(v, (float, str)):
        return repr(v)
    if type(v) is list:
        return "[" + ", ".join(render(i) for i in v) + "]"
    if type(v) is tuple:
        items = [render(i) for i in v]
        return "(" + ", ".join(items) + ("," if len(items) == 1 else "") + ")"
    if type(v) is bytes:
        return repr(v)
    if type(v) in (set, frozenset):
        kind = "set" if type(v) is set else "frozen_set"
        return "%s({%s})" % (kind, ", ".join(render(i) for i in v))
    if type(v) is dict:
        return "{" + ", ".join(render(k) + ": " + render(i) for k, i in v.items()) + "}"
    if isinstance(v, BaseException):
        return "exception(%s, %r)" % (type(v).__name__, str(v))
    if isinstance(v, type):
        return "type(%s)" % v.__name__
    return "repr(%r)" % repr(v)


def echo_text(args, kwargs):
    parts = [render(a) for a in args] + ["%s=%s" % (k, render(v)) for k, v in kwargs.items()]
    return "echo(" + ", ".join(parts) + ")"


def run_python(code):
    import ast
    tree = ast.parse(code)
    trailing = None
    if tree.body and isinstance(tree.body[-1], ast.Expr):
        trailing = ast.Expression(tree.body.pop().value)
    scope = {"echo": lambda *a, **k: echo_text(a, k), "__name__": "__main__"}
    out = io.StringIO()
    result, error = None, None
    with contextlib.redirect_stdout(out):
        try:
            exec(compile(tree, "tool_flow.py", "exec"), scope)
            if trailing is not None:
                result = eval(compile(trailing, "tool_flow.py", "eval"), scope)
        except Exception as e:  # the script's own exception, whatever it is
            error = [type(e).__name__, str(e)]
    return {"output": out.getvalue(), "result": None if error else render(result), "error": error}


def limits_of(code):
    """A file's "# limits: key=value ..." line: the worker's limits for it."""
    limits = {"max_duration_micros": 20_000_000}
    for line in code.splitlines():
        if not line.startswith("#"):
            break
        if line.startswith("# limits:"):
            for item in line[len("# limits:"):].split():
                key, _, value = item.partition("=")
                limits[key] = int(value)
    return limits


def run_worker(binary, code):
    sys.argv = [sys.argv[0]]
    sys.path.insert(0, HERE)
    import tool_flow_worker_client as client
    pb = client.pb
    output, result, error = [], None, None
    with contextlib.redirect_stdout(io.StringIO()):  # the client prints every event it reads
        w = client.Worker(binary)
        request = pb.WorkerRequest()
        request.setup.script_name = "tool_flow.py"
        request.setup.interpreter_version = "0.0.21"
        request.setup.protocol_version = 1
        request.setup.limits.SetInParent()
        for key, value in limits_of(code).items():
            setattr(request.setup.limits, key, value)
        w.send(request)
        w.read_event()  # ack
        request = pb.WorkerRequest()
        request.run_script.code = code
        request.run_script.skip_type_check = True
        item = request.run_script.inputs.add()
        item.name = "echo"
        item.value.function.name = "echo"
        w.send(request)
        while True:
            event = w.read_event()
            kind = event.WhichOneof("kind") if event is not None else None
            if kind == "output":
                output.append(event.output.text)
            elif kind == "host_call":
                h = event.host_call
                args = [client.render(a) for a in h.args]
                args += ["%s=%s" % (p.key.str_value, client.render(p.value)) for p in h.kwargs]
                reply = pb.WorkerRequest()
                reply.call_reply.call_id = h.call_id
                reply.call_reply.result.value.str_value = "echo(" + ", ".join(args) + ")"
                w.send(reply)
            elif kind == "name_query":
                reply = pb.WorkerRequest()  # the host knows no other names: undefined
                reply.name_reply.SetInParent()
                w.send(reply)
            elif kind == "system_call":
                s = event.system_call
                reply = pb.WorkerRequest()  # the host grants no operating-system operation
                reply.call_reply.call_id = s.call_id
                reply.call_reply.result.exception.exc_type = "PermissionError"
                reply.call_reply.result.exception.message = "not allowed in the corpus"
                w.send(reply)
            elif kind == "finished":
                result = client.render(event.finished.value) if event.finished.HasField("value") else "None"
                break
            elif kind == "fatal":
                # A script's own exception ends the worker: "tool flow script raised TYPE: DISPLAY".
                text = event.fatal.message
                marker = "tool flow script raised "
                if marker in text:
                    exc_type, _, display = text[text.index(marker) + len(marker):].partition(": ")
                    error = [exc_type, display]
                else:
                    error = ["<worker>", text]
                break
            elif kind == "error":
                error = [event.error.exception.exc_type, event.error.exception.message]
                break
            else:
                error = ["<worker>", "unexpected event %s" % kind]
                break
        w.finish()
    return {"output": "".join(output), "result": result, "error": error}


def directives(code):
    keys = {}
    for line in code.splitlines():
        if not line.startswith("#"):
            break
        if line.startswith("# compare:"):
            key, _, reason = line[len("# compare:"):].partition("--")
            if not reason.strip():
                raise SystemExit("a '# compare:' line needs a reason after '--': " + line)
            keys[key.strip()] = reason.strip()
        if line.startswith("# worker:"):
            expected, _, reason = line[len("# worker:"):].partition(" -- ")
            if not reason.strip():
                raise SystemExit("a '# worker:' line needs a reason after ' -- ': " + line)
            keys["worker"] = [part.strip() for part in expected.split(":", 1)]
    return keys


def agree(mine, theirs, keys):
    if "worker" in keys:
        return mine["error"] == keys["worker"]
    if "error" in keys:
        return bool(mine["error"]) and bool(theirs["error"]) and mine["error"][0] == theirs["error"][0]
    if "unordered" in keys:
        if sorted(mine["output"].splitlines()) != sorted(theirs["output"].splitlines()):
            return False
        if sorted(mine["result"] or "") != sorted(theirs["result"] or ""):
            return False
    elif mine["error"] and theirs["error"]:
        # The worker's protocol drops what a raising run printed since its last event (the fatal
        # event ends the run), so its output is only what it flushed at a suspension: a prefix.
        if not theirs["output"].startswith(mine["output"]):
            return False
    elif mine["output"] != theirs["output"] or mine["result"] != theirs["result"]:
        return False
    if bool(mine["error"]) != bool(theirs["error"]):
        return False
    if mine["error"]:
        if mine["error"][0] != theirs["error"][0]:
            return False
        if "type" not in keys and mine["error"][1] != theirs["error"][1]:
            return False
    return True


def main():
    mode = sys.argv[1]
    if mode == "python":
        with open(sys.argv[2]) as f:
            print(json.dumps(run_python(f.read())))
        return 0
    binary = sys.argv[sys.argv.index("--worker") + 1]
    files = [a for a in sys.argv[2:] if a not in ("--worker", binary)]
    if mode == "worker":
        with open(files[0]) as f:
            print(json.dumps(run_worker(binary, f.read())))
        return 0
    differ = 0
    for path in files:
        with open(path) as f:
            code = f.read()
        name = os.path.basename(path)
        keys = directives(code)
        # A refused construct may be one CPython runs forever (a busy loop): not run there.
        theirs = {"output": "", "result": None, "error": keys["worker"]} if "worker" in keys else run_python(code)
        mine = run_worker(binary, code)
        if agree(mine, theirs, keys):
            print("agree " + name)
        else:
            differ += 1
            print("differ %s\n  python %s\n  worker %s" % (name, json.dumps(theirs), json.dumps(mine)))
    print("%d of %d differ" % (differ, len(files)))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
