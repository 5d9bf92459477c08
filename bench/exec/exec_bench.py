#!/usr/bin/env python3
"""Wall time and peak memory of `ostrawind exec` against a local fake Chat Completions provider.

Two scenarios, each run N times in a private HOME with a git project:
  tool: the first request is answered with a file_read call, the second with
        exec_structured_output {"output": "done"}, any later one with plain text;
  text: every request is answered with plain text (the run re-directs three times).
Per scenario: the median wall time and peak RSS, and per run the requests, the request bytes the
provider received, the fsync calls (when strace is installed), and the wall time split into
start-up (spawn to first request), first request (first request to its response), last response
(first response to the last one) and exit (last response to process exit), and the start-up
shell capture's own time as the run's trace reports it.

Usage: bench/exec/exec_bench.py [--binary build/ostrawind] [--runs 10]
"""
import argparse
import http.server
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import threading
import time

SSE_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"


def chunk(delta, finish=None):
    body = {"id": "c", "object": "chat.completion.chunk", "created": 0, "model": "m-1",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    return ("data: " + json.dumps(body) + "\n\n").encode()


def tool_call(name, arguments):
    return (chunk({"role": "assistant", "tool_calls": [{"index": 0, "id": "call_" + name, "type": "function",
                                                         "function": {"name": name, "arguments": json.dumps(arguments)}}]})
            + chunk({}, "tool_calls")
            + b"data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":0,\"model\":\"m-1\",\"choices\":[],"
              b"\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5,\"total_tokens\":15}}\n\n"
            + b"data: [DONE]\n\n")


def text_answer(text):
    return (chunk({"role": "assistant", "content": text}) + chunk({}, "stop")
            + b"data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":0,\"model\":\"m-1\",\"choices\":[],"
              b"\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5,\"total_tokens\":15}}\n\n"
            + b"data: [DONE]\n\n")


class Provider:
    """Answers by the index of the request within the current run."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reset("text")

    def reset(self, scenario):
        with self.lock:
            self.scenario = scenario
            self.requests = 0
            self.bytes = 0
            self.first_request = None
            self.first_response = None
            self.last_response = None

    def answer(self, size):
        with self.lock:
            index = self.requests
            self.requests += 1
            self.bytes += size
            if self.first_request is None:
                self.first_request = time.monotonic()
            scenario = self.scenario
        if scenario == "tool" and index == 0:
            return tool_call("file_read", {"path": "README.md"})
        if scenario == "tool" and index == 1:
            return tool_call("exec_structured_output", {"output": "done"})
        return text_answer("done")

    def answered(self):
        with self.lock:
            now = time.monotonic()
            if self.first_response is None:
                self.first_response = now
            self.last_response = now


def serve(provider):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            head_size = sum(len(k) + len(v) + 4 for k, v in self.headers.items()) + len(self.requestline) + 2
            payload = provider.answer(head_size + len(body))
            self.wfile.write(SSE_HEAD + payload)
            self.wfile.flush()
            provider.answered()
            self.close_connection = True

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def count_fsyncs(strace_file):
    calls = 0
    try:
        with open(strace_file) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 5 and parts[-1] in ("fsync", "fdatasync"):
                    calls += int(parts[3])
    except OSError:
        return None
    return calls


def shell_capture_ms(root):
    """The start-up shell capture's own time, from the newest session's trace."""
    sessions = os.path.join(root, "xdg/data/ostrawind/sessions-v1")
    try:
        newest = max((os.path.join(sessions, d) for d in os.listdir(sessions)), key=os.path.getmtime)
        with open(os.path.join(newest, "trace.jsonl")) as f:
            for line in f:
                event = json.loads(line)
                if event.get("fields", {}).get("message") == "captured shell environment":
                    return event["fields"].get("elapsed_ms")
    except (OSError, ValueError):
        pass
    return None


def one_run(binary, root, provider, scenario, strace):
    provider.reset(scenario)
    env = dict(os.environ, HOME=os.path.join(root, "home"), XDG_CONFIG_HOME=os.path.join(root, "xdg/config"),
               XDG_DATA_HOME=os.path.join(root, "xdg/data"), XDG_CACHE_HOME=os.path.join(root, "xdg/cache"))
    command = [binary, "exec", "read the readme"]
    strace_file = os.path.join(root, "strace.txt")
    if strace:
        command = [strace, "-f", "-c", "-o", strace_file, "-e", "trace=fsync,fdatasync"] + command
    start = time.monotonic()
    child = subprocess.Popen(command, cwd=os.path.join(root, "project"), env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate(timeout=120)
    end = time.monotonic()
    row = {
        "status": child.returncode,
        "stdout": out.decode(errors="replace"),
        "wall_ms": (end - start) * 1000,
        "requests": provider.requests,
        "bytes_sent": provider.bytes,
        "fsync_calls": count_fsyncs(strace_file) if strace else None,
        "shell_capture_ms": shell_capture_ms(root),
    }
    fr, f1, fl = provider.first_request, provider.first_response, provider.last_response
    if fr is not None:
        row["startup_ms"] = (fr - start) * 1000
        row["first_request_ms"] = (f1 - fr) * 1000 if f1 else None
        row["last_response_ms"] = (fl - f1) * 1000 if f1 and fl else None
        row["exit_ms"] = (end - fl) * 1000 if fl else None
    if child.returncode != 0:
        row["stderr_tail"] = err.decode(errors="replace")[-300:]
    return row


def peak_rss_kib(binary, root, provider, scenario):
    """Peak RSS of one run, read from the child's own rusage."""
    provider.reset(scenario)
    env = dict(os.environ, HOME=os.path.join(root, "home"), XDG_CONFIG_HOME=os.path.join(root, "xdg/config"),
               XDG_DATA_HOME=os.path.join(root, "xdg/data"), XDG_CACHE_HOME=os.path.join(root, "xdg/cache"))
    pid = os.fork()
    if pid == 0:
        os.chdir(os.path.join(root, "project"))
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        os.execve(binary, [binary, "exec", "read the readme"], env)
    _, _, usage = os.wait4(pid, 0)
    return usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--binary", default=os.path.join(here, "..", "..", "build", "ostrawind"))
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)

    provider = Provider()
    server = serve(provider)
    root = tempfile.mkdtemp(prefix="ow-exec-bench-")
    try:
        for d in ("home", "xdg/config", "xdg/data", "xdg/cache", "project/.ostrawind"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        project = os.path.join(root, "project")
        subprocess.run(["git", "init", "-q", "."], cwd=project, check=True)
        with open(os.path.join(project, "README.md"), "w") as f:
            f.write("# bench\n")
        with open(os.path.join(project, ".ostrawind", "config.yaml"), "w") as f:
            f.write("providers:\n  fake:\n    kind: {type: custom_open_ai_compatible}\n"
                    "    protocol: openai_chat_completions\n"
                    f"    url: \"http://127.0.0.1:{server.server_address[1]}/v1\"\n"
                    "    auth: {type: static_key, key: \"sk-bench\"}\n"
                    "models:\n  m: {provider: fake, provider_name: m-1, class: full, context_window: 100000}\n")
        strace = shutil.which("strace")
        report = {"binary": binary, "runs": args.runs, "goal": {"wall_ms": 45, "peak_rss_mib": 40}, "scenarios": {}}
        for scenario in ("tool", "text"):
            rows = [one_run(binary, root, provider, scenario, None) for _ in range(args.runs)]
            rss = [peak_rss_kib(binary, root, provider, scenario) for _ in range(min(args.runs, 5))]
            fsync_row = one_run(binary, root, provider, scenario, strace) if strace else None
            report["scenarios"][scenario] = {
                "median_wall_ms": round(statistics.median(r["wall_ms"] for r in rows), 2),
                "peak_rss_mib": round(max(rss) / 1024, 2),
                "fsync_calls": fsync_row["fsync_calls"] if fsync_row else "strace not installed",
                "median_shell_capture_ms": statistics.median(r["shell_capture_ms"] or 0 for r in rows),
                "runs": [{k: (round(v, 2) if isinstance(v, float) else v) for k, v in r.items()} for r in rows],
            }
        print(json.dumps(report, indent=2))
    finally:
        server.shutdown()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
