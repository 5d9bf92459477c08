#!/usr/bin/env python3
"""The speed figures of the binary users run, in one run: see bench/speed.sh (its wrapper).

Rows, each a median over RUNS launches (peak RSS from GNU time around separate launches: a child
forked from this interpreter would report the interpreter's own resident size as its peak):
  exec-offline   `exec "say hello"` with OSTRAWIND_CONFIG_PATH=docs/examples/offline, a fresh HOME
                 per launch, in a small git project;
  exec-responses the same prompt against a local Responses mock (python3, the user layer's
                 config.yaml names it), which answers every request with text: requests per run,
                 bytes sent, and what each request holds;
  first-request  from the spawn of that exec to the mock reading the first request's headers;
  --version, --help;
  idle daemon    `new --no-attach` with the offline configuration: after it settles, resident
                 size, threads and wake-ups per second (context switches of all its threads
                 over IDLE_SECONDS).
One traced launch of each exec row (strace -f) counts fsync calls, threads and child processes.

With several binaries, each row's launches take turns binary by binary, so that the machine's
load meets them alike, and the table has a column per binary.
"""
import http.server
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

top = os.path.abspath(sys.argv[1])
binaries = [os.path.abspath(b) for b in sys.argv[2:]]
runs = int(os.environ.get("RUNS", "15"))
idle_seconds = float(os.environ.get("IDLE_SECONDS", "10"))
TIME = "/usr/bin/time" if os.path.exists("/usr/bin/time") else None
STRACE = shutil.which("strace")
PROMPT = "say hello"


def sse(events):
    return b"".join(b"data: " + json.dumps(e).encode() + b"\n\n" for e in events)


ANSWER = sse([
    {"type": "response.output_item.added", "output_index": 0, "item": {"type": "message"}},
    {"type": "response.output_text.delta", "output_index": 0, "delta": "Hello."},
    {"type": "response.output_item.done", "output_index": 0},
    {"type": "response.completed", "response": {"usage": {"input_tokens": 10, "output_tokens": 2}}},
])


class Mock:
    """A Responses endpoint that records each request's arrival and body."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        mock = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                arrived = time.monotonic()
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with mock.lock:
                    mock.requests.append((arrived, len(body), body))
                # One write: headers and body in separate small segments would meet the client's
                # delayed acknowledgement (Nagle's algorithm here) and add 40 ms to every request
                # on a kept-alive connection.
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: %d\r\n\r\n"
                                 % len(ANSWER) + ANSWER)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d/v1" % self.server.server_address[1]

    def take(self):
        with self.lock:
            out, self.requests = self.requests, []
        return out


root = tempfile.mkdtemp(prefix="ow-speed-")
project = os.path.join(root, "project")
os.makedirs(project)
# A small project in git with one commit, so that every row's repository probes do the same work.
for name, text in {"README.md": "# demo\n\nA small project.\n", "src/main.c": "int main(void) { return 0; }\n"}.items():
    os.makedirs(os.path.dirname(os.path.join(project, name)), exist_ok=True)
    with open(os.path.join(project, name), "w") as f:
        f.write(text)
git_env = dict(os.environ, GIT_AUTHOR_NAME="b", GIT_AUTHOR_EMAIL="b@b", GIT_COMMITTER_NAME="b", GIT_COMMITTER_EMAIL="b@b")
for argv in (["git", "init", "-q", "-b", "main", "."], ["git", "add", "."], ["git", "commit", "-q", "-m", "init"]):
    subprocess.run(argv, cwd=project, env=git_env, check=True)
mock = Mock()
homes = [0]


def fresh_env(user_config=None, offline=False):
    homes[0] += 1
    home = os.path.join(root, "home%d" % homes[0])
    for d in ("config/ostrawind", "data", "cache"):
        os.makedirs(os.path.join(home, d), exist_ok=True)
    if user_config is not None:
        with open(os.path.join(home, "config/ostrawind/config.yaml"), "w") as f:
            f.write(user_config)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OSTRAWIND_", "XDG_", "TMUX"))}
    env.update(HOME=home, XDG_CONFIG_HOME=home + "/config", XDG_DATA_HOME=home + "/data",
               XDG_CACHE_HOME=home + "/cache")
    if offline:
        env["OSTRAWIND_CONFIG_PATH"] = os.path.join(top, "docs/examples/offline")
    return env


RESPONSES_CONFIG = ("providers:\n  mock:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_responses\n"
                    "    url: \"%s\"\n    auth: {type: static_key, key: \"sk-speed\"}\n"
                    "models:\n  m: {provider: mock, provider_name: m-1, class: full, context_window: 400000}\n")


def launch(argv, env, expected=0):
    """Wall milliseconds from the spawn to the reaped exit, and the spawn instant."""
    devnull = os.open(os.devnull, os.O_RDWR)
    start = time.monotonic()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=[
        (os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, status = os.waitpid(pid, 0)
    wall = (time.monotonic() - start) * 1000
    os.close(devnull)
    code = os.waitstatus_to_exitcode(status)
    if code != expected:
        sys.exit("%s exited %d (expected %d)" % (" ".join(argv), code, expected))
    return wall, start


def peak_mib(argv, env):
    if not TIME:
        return None
    done = subprocess.run([TIME, "-f", "%M"] + argv, cwd=project, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
    return int(done.stderr.decode().strip().splitlines()[-1]) / 1024


def in_project(fn):
    here = os.getcwd()
    os.chdir(project)
    try:
        return fn()
    finally:
        os.chdir(here)


def med(values):
    return statistics.median(values) if values else float("nan")


def traced(argv, env):
    """fsync calls, threads and child processes of one launch under strace -f."""
    if not STRACE:
        return None
    out = os.path.join(root, "strace.%d" % homes[0])
    subprocess.run([STRACE, "-f", "-qq", "-o", out, "-e", "trace=fsync,fdatasync,clone,clone3,fork,vfork,execve"] + argv,
                   cwd=project, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=120)
    fsyncs = threads = children = 0
    execs, pending = [], {}
    with open(out) as f:
        for line in f:
            if re.search(r"\b(fsync|fdatasync)\(", line) and "resumed>" not in line:
                fsyncs += 1
            elif re.search(r"\bclone3?\(", line) and "resumed>" not in line:
                if "CLONE_THREAD" in line:
                    threads += 1
                else:
                    children += 1
            elif re.search(r"\b(v?fork)\(", line) and "resumed>" not in line:
                children += 1
            # execvp tries each folder of PATH: only the call that succeeded started a program.
            # Another thread's output can split a call in two lines (unfinished, then resumed).
            m = re.search(r'^(\d+)\s+execve\("([^"]*)", \[(.*?)\]', line)
            if m:
                pending[m.group(1)] = " ".join(a.strip('"') for a in m.group(3).split(", "))[:60]
            m = re.search(r'^(\d+)\s.*\bexecve\b.*= 0$', line.rstrip())
            if m and m.group(1) in pending:
                execs.append(pending.pop(m.group(1)))
    return {"fsync": fsyncs, "threads": threads, "children": children, "execs": execs[1:]}


def exec_rows(env_of, label):
    rows = {b: {"walls": [], "peaks": [], "firsts": [], "requests": []} for b in binaries}
    for _ in range(runs):
        for binary in binaries:
            row = rows[binary]
            mock.take()
            wall, start = in_project(lambda: launch([binary, "exec", PROMPT], env_of()))
            row["walls"].append(wall)
            got = mock.take()
            if got:
                row["firsts"].append((got[0][0] - start) * 1000)
                row["requests"] = got
            peak = peak_mib([binary, "exec", PROMPT], env_of())
            if peak is not None:
                row["peaks"].append(peak)
    out = {}
    for binary in binaries:
        row = rows[binary]
        mock.take()
        trace = traced([binary, "exec", PROMPT], env_of())
        mock.take()
        out[binary] = {"label": label, "wall": med(row["walls"]), "peak": med(row["peaks"]),
                       "first": med(row["firsts"]) if row["firsts"] else None, "requests": row["requests"],
                       "trace": trace}
    return out


def idle_daemon(binary):
    env = fresh_env(offline=True)
    out = subprocess.run([binary, "new", "--no-attach"], cwd=project, env=env, capture_output=True, text=True, timeout=60)
    m = re.match(r"session_id=(\S+) port=(\d+)\n", out.stdout)
    if not m:
        sys.exit("new --no-attach: %r %r" % (out.stdout, out.stderr))
    pid = None
    for dirpath, _, names in os.walk(env["HOME"]):
        if os.path.basename(dirpath) == m.group(1) and "record.json" in names:
            with open(os.path.join(dirpath, "record.json")) as f:
                pid = json.load(f)["pid"]
    if pid is None:
        sys.exit("no record.json for session " + m.group(1))

    def switches():
        """Context switches by thread: a thread that ends in the window takes its count along."""
        counts = {}
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                    counts[tid] = sum(int(line.split()[1]) for line in f
                                      if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
            except FileNotFoundError:
                pass
        return counts

    def status(key):
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    try:
        time.sleep(2)   # the start-up's background work settles; this measures the idle state after it
        before = switches()
        time.sleep(idle_seconds)
        after = switches()
        woken = sum(n - before.get(tid, 0) for tid, n in after.items())
        return {"rss": status("VmRSS") / 1024, "hwm": status("VmHWM") / 1024, "threads": status("Threads"),
                "wakeups": woken / idle_seconds}
    finally:
        try:
            os.kill(pid, signal.SIGTERM)
            for _ in range(500):
                os.kill(pid, 0)
                time.sleep(0.01)
        except ProcessLookupError:
            pass


def alternated(argv_of, count, expected=0):
    walls = {b: [] for b in binaries}
    for _ in range(count):
        for binary in binaries:
            walls[binary].append(in_project(lambda: launch(argv_of(binary), fresh_env(), expected))[0])
    return {b: med(w) for b, w in walls.items()}


def main():
    offline = exec_rows(lambda: fresh_env(offline=True), "exec offline")
    responses = exec_rows(lambda: fresh_env(user_config=RESPONSES_CONFIG % mock.url), "exec responses")
    many = max(runs, 30)
    version = alternated(lambda b: [b, "--version"], many)
    helps = alternated(lambda b: [b, "--help"], many)
    version_peak = {b: med([peak_mib([b, "--version"], fresh_env()) or 0 for _ in range(5)]) for b in binaries}
    help_peak = {b: med([peak_mib([b, "--help"], fresh_env()) or 0 for _ in range(5)]) for b in binaries}
    true_walls = [launch(["/bin/true"], fresh_env())[0] for _ in range(many)]
    idle = {b: idle_daemon(b) for b in binaries}

    def cells(fn):
        return " | ".join(fn(b) for b in binaries)

    def sent(b):
        reqs = responses[b]["requests"]
        return len(reqs), sum(r[1] for r in reqs) / 1000

    print("| figure | " + " | ".join(binaries) + " |")
    print("|---|" + "---|" * len(binaries))
    print("| scripted `exec \"%s\"` (offline example config, fresh HOME) | %s |" %
          (PROMPT, cells(lambda b: "%.1f ms / %.1f MiB" % (offline[b]["wall"], offline[b]["peak"]))))
    print("| one prompt against a Responses mock | %s |" % cells(
        lambda b: "%.1f ms / %.1f MiB (%d requests, %.1f kB sent)" % ((responses[b]["wall"], responses[b]["peak"]) + sent(b))))
    print("| start → first request | %s |" % cells(lambda b: "%.1f ms" % (responses[b]["first"] or float("nan"))))
    print("| `--version` | %s |" % cells(lambda b: "%.1f ms / %.1f MiB" % (version[b], version_peak[b])))
    print("| `--help` | %s |" % cells(lambda b: "%.1f ms / %.1f MiB" % (helps[b], help_peak[b])))
    print("| idle daemon after `new --no-attach` | %s |" % cells(
        lambda b: "%.1f MiB, %d threads, %.1f wake-ups/s" % (idle[b]["rss"], idle[b]["threads"], idle[b]["wakeups"])))
    print()
    print("/bin/true: %.1f ms (the machine's launch cost, for scale); %d runs a row, medians" % (med(true_walls), runs))
    for binary in binaries:
        if len(binaries) > 1:
            print()
            print(binary + ":")
        for row in (offline[binary], responses[binary]):
            t = row["trace"]
            if t:
                print("%s, one launch under strace -f: %d fsync, %d threads, %d child processes: %s" %
                      (row["label"], t["fsync"], t["threads"], t["children"], "; ".join(t["execs"]) or "none"))
        for i, (_, size, body) in enumerate(responses[binary]["requests"]):
            try:
                doc = json.loads(body)
            except ValueError:
                print("request %d: %d bytes (not JSON)" % (i + 1, size))
                continue
            parts = ", ".join("%s %d" % (k, len(json.dumps(v, separators=(",", ":")))) for k, v in doc.items()
                              if len(json.dumps(v)) > 200)
            tools = doc.get("tools") or []
            print("request %d: %d bytes (%s; %d tools, %d input items)" % (i + 1, size, parts, len(tools),
                                                                           len(doc.get("input") or [])))


try:
    main()
finally:
    mock.server.shutdown()
    shutil.rmtree(root, ignore_errors=True)
