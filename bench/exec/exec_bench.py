#!/usr/bin/env python3
"""Wall time, peak memory and durable writes of `ostrawind exec`, beside `/bin/true` in the same run.

Scenarios, each run N times in a private HOME with a git project:
  scripted-text: the offline scripted provider answers every request with one text rule; no
        exec_structured_output is called, so the run makes four turns (the answer, then three
        re-directions);
  scripted-tool: the scripted provider asks for one `shell_exec` of printf, then answers with
        exec_structured_output, then with text;
  http-text, http-tool: the same shapes against a local fake Chat Completions provider, through
        the real HTTP client (the tool is a file_read there).
Per scenario: the median wall time and the median and largest peak RSS; the fsync calls of one
traced run on disk (strace -f), the time spent in them and the round trips they make (fsyncs that
overlap in time count once), split into start-up and per turn; and, from each run's trace.jsonl,
the time each turn spends after its last streamed chunk (provider stream completed to turn
completed), on disk and with the session store on tmpfs. `ostrawind --version` is measured too.

Usage: bench/exec/exec_bench.py [--binary build-release/ostrawind ...] [--runs 15] [--scenario NAME ...]
Several --binary options measure those binaries side by side, taking turns run by run; each
scenario and `--version` then report every binary under its path.
"""
import argparse
import datetime
import http.server
import json
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import threading
import time

SSE_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"

SCRIPTED_HEAD = ("providers:\n  scripted:\n    kind: {type: custom_open_ai_compatible}\n    protocol: test\n"
                 "    url: \"http://127.0.0.1:9\"\n    auth: {type: no_auth}\n    test:\n      rules:\n")
SCRIPTED_TAIL = "models:\n  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n"
SCRIPTED = {
    "scripted-text": SCRIPTED_HEAD
    + "        - {matcher: {history_contains: \"say hi\"}, response: {text: \"hello there\"}}\n"
    + "      default: error\n" + SCRIPTED_TAIL,
    "scripted-tool": SCRIPTED_HEAD
    + "        - {matcher: {history_contains: \"say hi\"}, count: 1, response: {tool_use: {calls: "
      "[{id: c1, name: shell_exec, input: {command: \"printf hi\"}}]}}}\n"
    + "        - {matcher: {history_contains: \"say hi\"}, count: 1, response: {tool_use: {calls: "
      "[{id: c2, name: exec_structured_output, input: {output: \"hello there\"}}]}}}\n"
    + "      default: {ignore: {text: \"finished\"}}\n" + SCRIPTED_TAIL,
}
GOALS = {"scripted-text": {"wall_ms": 45, "peak_rss_mib": 24}, "scripted-tool": {"wall_ms": 60},
         "after_last_chunk_ms_tmpfs": 5, "fsync_round_trips_per_turn": 2,
         "version": {"wall_ms": 3, "peak_rss_mib": 8}}


def chunk(delta, finish=None):
    body = {"id": "c", "object": "chat.completion.chunk", "created": 0, "model": "m-1",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    return ("data: " + json.dumps(body) + "\n\n").encode()


USAGE = (b"data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":0,\"model\":\"m-1\",\"choices\":[],"
         b"\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5,\"total_tokens\":15}}\n\n")


def tool_call(name, arguments):
    return (chunk({"role": "assistant", "tool_calls": [{"index": 0, "id": "call_" + name, "type": "function",
                                                         "function": {"name": name, "arguments": json.dumps(arguments)}}]})
            + chunk({}, "tool_calls") + USAGE + b"data: [DONE]\n\n")


def text_answer(text):
    return chunk({"role": "assistant", "content": text}) + chunk({}, "stop") + USAGE + b"data: [DONE]\n\n"


class Provider:
    """Answers by the index of the request within the current run."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reset("http-text")

    def reset(self, scenario):
        with self.lock:
            self.scenario = scenario
            self.requests = 0

    def answer(self):
        with self.lock:
            index = self.requests
            self.requests += 1
            scenario = self.scenario
        if scenario == "http-tool" and index == 0:
            return tool_call("file_read", {"path": "README.md"})
        if scenario == "http-tool" and index == 1:
            return tool_call("exec_structured_output", {"output": "done"})
        return text_answer("done")


def serve(provider):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            self.wfile.write(SSE_HEAD + provider.answer())
            self.wfile.flush()
            self.close_connection = True

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Tree:
    """A private HOME, XDG folders and a git project; the session store under `data_root`."""

    def __init__(self, root, data_root, config):
        self.root = root
        self.data = data_root
        for d in ("home", "xdg/config", "xdg/cache", "project/.ostrawind"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        os.makedirs(data_root, exist_ok=True)
        self.project = os.path.join(root, "project")
        if not os.path.isdir(os.path.join(self.project, ".git")):
            subprocess.run(["git", "init", "-q", "."], cwd=self.project, check=True)
            with open(os.path.join(self.project, "README.md"), "w") as f:
                f.write("# bench\n")
        with open(os.path.join(self.project, ".ostrawind", "config.yaml"), "w") as f:
            f.write(config)
        self.env = dict(os.environ, HOME=os.path.join(root, "home"), XDG_CONFIG_HOME=os.path.join(root, "xdg/config"),
                        XDG_DATA_HOME=data_root, XDG_CACHE_HOME=os.path.join(root, "xdg/cache"))

    def sessions(self):
        return os.path.join(self.data, "ostrawind/sessions-v1")

    def newest_trace(self):
        s = self.sessions()
        newest = max((os.path.join(s, d) for d in os.listdir(s)), key=os.path.getmtime)
        return os.path.join(newest, "trace.jsonl")

    def clear_sessions(self):
        shutil.rmtree(self.sessions(), ignore_errors=True)


def epoch(stamp):
    return datetime.datetime.fromisoformat(stamp.replace("Z", "+00:00")).timestamp()


def trace_events(path):
    events = []
    with open(path) as f:
        for line in f:
            try:
                e = json.loads(line)
            except ValueError:
                continue
            events.append((epoch(e["timestamp"]), e.get("fields", {}).get("message", "")))
    return events


def turns_of(events):
    """(start, last chunk end, end) of every turn, in epoch seconds."""
    turns, start, streamed = [], None, None
    for t, message in events:
        if message == "turn started":
            start, streamed = t, None
        elif message == "provider stream completed":
            streamed = t
        elif message == "turn completed" and start is not None:
            turns.append((start, streamed, t))
            start = None
    return turns


TIME = shutil.which("time") or ("/usr/bin/time" if os.path.exists("/usr/bin/time") else None)


def run_once(binary, tree, argv, before_run=lambda: None):
    """Wall milliseconds of one run (fork to exit), and its peak RSS in KiB.

    The peak comes from GNU time around a second run: a child forked from this interpreter
    would report the interpreter's own resident size whenever it is larger, since the high-water
    mark survives exec.
    """
    before_run()
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.chdir(tree.project)
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        os.execve(binary, [binary] + argv, tree.env)
    _, status, _ = os.wait4(pid, 0)
    wall = (time.monotonic() - start) * 1000
    rss = None
    if TIME:
        before_run()
        done = subprocess.run([TIME, "-f", "%M", binary] + argv, cwd=tree.project, env=tree.env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
        rss = int(done.stderr.decode().strip().splitlines()[-1])
    return {"wall_ms": wall, "rss_kib": rss, "status": os.waitstatus_to_exitcode(status)}


def rss_mib(rows, pick):
    values = [r["rss_kib"] / 1024 for r in rows if r["rss_kib"] is not None]
    return round(pick(values), 2) if values else "GNU time not installed"


STRACE_LINE = re.compile(r"^\d+\s+([\d.]+)\s+(fsync|fdatasync)\((\d+)<([^>]*)>\)\s+=\s+-?\d+.*<([\d.]+)>$")
# A call that another thread's output interrupted: its start, then its end.
STRACE_UNFINISHED = re.compile(r"^(\d+)\s+([\d.]+)\s+(fsync|fdatasync)\((\d+)<([^>]*)>\s+<unfinished \.\.\.>$")
STRACE_RESUMED = re.compile(r"^(\d+)\s+[\d.]+\s+<\.\.\. (fsync|fdatasync) resumed>.*<([\d.]+)>$")


def traced_fsyncs(binary, tree, argv, strace):
    """fsync calls of one run under strace: (start, seconds, path) each."""
    out = os.path.join(tree.root, "strace.txt")
    subprocess.run([strace, "-f", "-ttt", "-T", "-y", "-o", out, "-e", "trace=fsync,fdatasync", binary] + argv,
                   cwd=tree.project, env=tree.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=120)
    calls, pending = [], {}
    with open(out) as f:
        for line in f:
            line = line.strip()
            m = STRACE_LINE.match(line)
            if m:
                calls.append((float(m.group(1)), float(m.group(5)), m.group(4)))
            elif m := STRACE_UNFINISHED.match(line):
                pending[m.group(1)] = (float(m.group(2)), m.group(5))
            elif (m := STRACE_RESUMED.match(line)) and m.group(1) in pending:
                start, path = pending.pop(m.group(1))
                calls.append((start, float(m.group(3)), path))
    return calls


def round_trips(calls):
    """fsyncs that overlap in time make one round trip to the disk."""
    trips, end = 0, None
    for start, seconds, _ in sorted(calls):
        if end is None or start > end:
            trips += 1
            end = start + seconds
        else:
            end = max(end, start + seconds)
    return trips


def fsync_report(calls, turns):
    report = {"calls": len(calls), "seconds_in_fsync": round(sum(c[1] for c in calls), 4),
              "round_trips": round_trips(calls), "per_turn": []}
    first = turns[0][0] if turns else float("inf")
    startup = [c for c in calls if c[0] < first]
    report["startup"] = {"calls": len(startup), "round_trips": round_trips(startup)}
    for start, _, end in turns:
        inside = [c for c in calls if start <= c[0] <= end]
        report["per_turn"].append({"calls": len(inside), "round_trips": round_trips(inside),
                                   "files": sorted({os.path.basename(c[2]).split(".")[0] or os.path.basename(c[2])
                                                    for c in inside})})
    return report


def after_last_chunk_of_first_run(tree):
    """Milliseconds from each turn's last streamed chunk to its completion, from the trace of the
    timed run (the oldest session: the peak-RSS run comes after it)."""
    s = tree.sessions()
    oldest = min((os.path.join(s, d) for d in os.listdir(s)), key=os.path.getmtime)
    events = trace_events(os.path.join(oldest, "trace.jsonl"))
    return [(end - streamed) * 1000 for _, streamed, end in turns_of(events) if streamed]


def median(values):
    return round(statistics.median(values), 2) if values else None


def scenario_report(binaries, tree, tmpfs_tree, runs, strace, before_run):
    """One report per binary; the binaries take turns run by run, so that a change in the
    machine's load meets them all alike."""
    argv = ["exec", "say hi"]
    rows = {b: [] for b in binaries}
    tails = {b: [] for b in binaries}
    tmpfs_rows = {b: [] for b in binaries}
    tmpfs_tails = {b: [] for b in binaries}
    for _ in range(runs):
        for binary in binaries:
            tree.clear_sessions()
            rows[binary].append(run_once(binary, tree, argv, before_run))
            tails[binary].extend(after_last_chunk_of_first_run(tree))
    for _ in range(runs):
        for binary in binaries:
            tmpfs_tree.clear_sessions()
            tmpfs_rows[binary].append(run_once(binary, tmpfs_tree, argv, before_run))
            tmpfs_tails[binary].extend(after_last_chunk_of_first_run(tmpfs_tree))
    reports = {}
    for binary in binaries:
        report = {
            "failed_runs": sum(1 for r in rows[binary] + tmpfs_rows[binary] if r["status"] != 0),
            "median_wall_ms": median([r["wall_ms"] for r in rows[binary]]),
            "median_wall_ms_tmpfs": median([r["wall_ms"] for r in tmpfs_rows[binary]]),
            "peak_rss_mib_median": rss_mib(rows[binary], statistics.median),
            "peak_rss_mib_max": rss_mib(rows[binary], max),
            "after_last_chunk_ms_median": median(tails[binary]),
            "after_last_chunk_ms_median_tmpfs": median(tmpfs_tails[binary]),
            "turns_per_run": round(len(tails[binary]) / runs, 2),
        }
        if strace:
            tree.clear_sessions()
            before_run()
            calls = traced_fsyncs(binary, tree, argv, strace)
            report["fsync"] = fsync_report(calls, turns_of(trace_events(tree.newest_trace())))
        else:
            report["fsync"] = "strace not installed"
        reports[binary] = report
    return reports


def baseline(binary, tree, argv, runs):
    rows = [run_once(binary, tree, argv) for _ in range(runs)]
    return {"median_wall_ms": median([r["wall_ms"] for r in rows]), "peak_rss_mib_median": rss_mib(rows, statistics.median)}


def baselines(binaries, tree, argv, runs):
    """baseline() of each binary, the binaries taking turns run by run."""
    rows = {b: [] for b in binaries}
    for _ in range(runs):
        for binary in binaries:
            rows[binary].append(run_once(binary, tree, argv))
    return {b: {"median_wall_ms": median([r["wall_ms"] for r in rows[b]]),
                "peak_rss_mib_median": rss_mib(rows[b], statistics.median)} for b in binaries}


def main():
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    # Given more than once, the binaries are measured side by side in this one run (put each in
    # place the same way, e.g. cp all of them to one directory: see docs/HACKING.md).
    parser.add_argument("--binary", action="append")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--scenario", action="append", choices=["scripted-text", "scripted-tool", "http-text", "http-tool"])
    args = parser.parse_args()
    binaries = [os.path.abspath(b) for b in (args.binary or [os.path.join(here, "..", "..", "build-release", "ostrawind")])]
    scenarios = args.scenario or ["scripted-text", "scripted-tool", "http-text", "http-tool"]
    strace = shutil.which("strace")

    provider = Provider()
    server = serve(provider)
    http_config = ("providers:\n  fake:\n    kind: {type: custom_open_ai_compatible}\n"
                   "    protocol: openai_chat_completions\n"
                   f"    url: \"http://127.0.0.1:{server.server_address[1]}/v1\"\n"
                   "    auth: {type: static_key, key: \"sk-bench\"}\n"
                   "models:\n  m: {provider: fake, provider_name: m-1, class: full, context_window: 100000}\n")
    root = tempfile.mkdtemp(prefix="ow-exec-bench-")
    shm = tempfile.mkdtemp(prefix="ow-exec-bench-", dir="/dev/shm") if os.path.isdir("/dev/shm") else root + "-shm"
    try:
        report = {"binaries": binaries, "runs": args.runs, "goals": GOALS, "scenarios": {}, "version": {}}
        for scenario in scenarios:
            config = SCRIPTED.get(scenario, http_config)
            tree = Tree(root, os.path.join(root, "data"), config)
            tmpfs_tree = Tree(root, os.path.join(shm, "data"), config)
            report["scenarios"][scenario] = scenario_report(binaries, tree, tmpfs_tree, args.runs, strace,
                                                            lambda: provider.reset(scenario))
            report["scenarios"][scenario]["bin_true"] = baseline("/bin/true", tree, [], args.runs)
        tree = Tree(root, os.path.join(root, "data"), http_config)
        report["version"] = baselines(binaries, tree, ["--version"], max(args.runs, 30))
        report["version"]["bin_true"] = baseline("/bin/true", tree, [], max(args.runs, 30))
        print(json.dumps(report, indent=2))
    finally:
        server.shutdown()
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(shm, ignore_errors=True)


if __name__ == "__main__":
    main()
