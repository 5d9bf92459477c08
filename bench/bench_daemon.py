"""A real daemon for the route benchmarks: `ostrawind new --no-attach` in a private HOME and XDG
tree, with the project's config (and any other project files) written first.
"""
import datetime
import hashlib
import http.client
import json
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from sse_client import SseReader, open_stream  # noqa: E402


def scripted_config(rules=""):
    """The scripted provider with `rules` (YAML list items, already indented) and one model."""
    return ("providers:\n  scripted:\n    kind: {type: custom_open_ai_compatible}\n    protocol: test\n"
            "    url: \"http://127.0.0.1:9\"\n    auth: {type: no_auth}\n    test:\n"
            + ("      rules:\n" + rules if rules else "      rules: []\n") +
            "      default: {ignore: {text: done}}\nmodels:\n"
            "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n")


SYNC_CALLS = "fsync,fdatasync,sync_file_range,syncfs"


def sync_calls_per_run(daemon, action, runs, name="sync"):
    """The fsync-family calls of the daemon per call of action(i), counted by strace; None without it."""
    import shutil
    if shutil.which("strace") is None:
        return None
    out = os.path.join(daemon.root, "strace-%s.txt" % name)
    tracer = subprocess.Popen(["strace", "-f", "-c", "-e", "trace=" + SYNC_CALLS, "-o", out, "-p", str(daemon.pid)],
                              stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    for i in range(runs):
        action(i)
    time.sleep(0.5)
    tracer.terminate()
    tracer.wait()
    calls = 0
    with open(out) as f:
        for line in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", line)
            if m and m.group(2) in SYNC_CALLS.split(","):
                calls += int(m.group(1))
    return calls / runs



def chat_completion_sse(model, text="done"):
    """One streamed Chat Completions answer: `text`, a stop with usage, then [DONE]."""
    def chunk(delta, finish=None, usage=None):
        body = {"id": "c", "object": "chat.completion.chunk", "created": 0, "model": model,
                "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
        if usage is not None:
            body["usage"] = usage
        return "data: " + json.dumps(body) + "\n\n"
    usage = {"prompt_tokens": 10, "completion_tokens": 2, "total_tokens": 12}
    return (chunk({"role": "assistant", "content": text}) + chunk({}, "stop", usage) + "data: [DONE]\n\n").encode()

def pct(values, p):
    values = sorted(values)
    return values[int(p * (len(values) - 1))]


def plugin_package_digest(manifest, module):
    """The digest a plugin approval records for a package of these manifest and module bytes."""
    framed = b"ostrawind-plugin-v1\0" + len(manifest).to_bytes(8, "big") + manifest + \
        len(module).to_bytes(8, "big") + module
    return hashlib.sha256(framed).hexdigest()


def fresh_plugin_home(prefix, config):
    """A fresh HOME with `config` as the user's config.yaml and no moved approval store: the new
    temporary root, the environment, the project directory and a work directory under it."""
    root = tempfile.mkdtemp(prefix=prefix)
    env = dict(os.environ, HOME=os.path.join(root, "home"), XDG_CONFIG_HOME=os.path.join(root, "config"),
               XDG_DATA_HOME=os.path.join(root, "data"), XDG_CACHE_HOME=os.path.join(root, "cache"))
    env.pop("TMUX", None)
    env.pop("OSTRAWIND_PLUGIN_APPROVALS_DIR", None)
    project = os.path.join(root, "project")
    work = os.path.join(root, "work")
    for d in (env["HOME"], os.path.join(env["XDG_CONFIG_HOME"], "ostrawind"), project, work):
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(env["XDG_CONFIG_HOME"], "ostrawind", "config.yaml"), "w") as f:
        f.write(config)
    return root, env, project, work


def seconds(stamp):
    # RFC 3339 with up to nanoseconds; datetime keeps microseconds.
    m = re.match(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?Z", stamp)
    whole = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    return whole.timestamp() + (float("0." + m.group(2)) if m.group(2) else 0.0)


class Daemon:
    def __init__(self, binary, config, files=None, prefix="ow-bench-", user_config=None, setup=None):
        self.root = tempfile.mkdtemp(prefix=prefix)
        env = dict(os.environ)
        for d in ("home", "xdg/config/ostrawind", "xdg/data", "xdg/cache", "project/.ostrawind"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        if user_config is not None:   # the user layer: ~/.config/ostrawind/config.yaml
            with open(os.path.join(self.root, "xdg/config/ostrawind/config.yaml"), "w") as f:
                f.write(user_config)
        project = os.path.join(self.root, "project")
        for path, text in dict(files or {}, **{".ostrawind/config.yaml": config}).items():
            os.makedirs(os.path.dirname(os.path.join(project, path)), exist_ok=True)
            with open(os.path.join(project, path), "w") as f:
                f.write(text)
        env.update(HOME=os.path.join(self.root, "home"), XDG_CONFIG_HOME=os.path.join(self.root, "xdg/config"),
                   XDG_DATA_HOME=os.path.join(self.root, "xdg/data"), XDG_CACHE_HOME=os.path.join(self.root, "xdg/cache"))
        if setup is not None:   # setup(root, env): anything the daemon must find at start-up
            setup(self.root, env)
        sessions = os.path.join(self.root, "sessions")
        out = subprocess.run([binary, "new", "--no-attach", "--sessions-dir", sessions],
                             cwd=project, env=env, capture_output=True, text=True)
        m = re.match(r"session_id=(\S+) port=(\d+)\n", out.stdout)
        if not m:
            raise SystemExit("unexpected output: %r %r" % (out.stdout, out.stderr))
        sid = m.group(1)
        self.port = int(m.group(2))
        for dirpath, _, names in os.walk(self.root):
            if os.path.basename(dirpath) == sid and "record.json" in names:
                with open(os.path.join(dirpath, "record.json")) as f:
                    record = json.load(f)
        self.pid = record["pid"]
        with open(record["credential_file_path"]) as f:
            self.token = json.load(f)["token"]
        self.conn = self.connect()
        self.events = None

    def connect(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)

    def request(self, method, path, body=None, conn=None):
        headers = {"Authorization": "Bearer " + self.token}
        if body is not None:
            headers["Content-Type"] = "application/json"
        conn = conn or self.conn
        conn.request(method, path, body=body, headers=headers)
        answer = conn.getresponse()
        return answer.status, answer.read()

    def prompt(self, content, conn=None):
        status, body = self.request("POST", "/prompt", json.dumps({"content": content}), conn)
        if status != 202:
            raise SystemExit("POST /prompt answered %d: %r" % (status, body))
        return json.loads(body)

    def wait_idle(self):
        deadline = time.time() + 60
        while time.time() < deadline:
            status, body = self.request("GET", "/sync/summary")
            if status == 200 and not json.loads(body)["busy"]:
                return
            time.sleep(0.002)
        raise SystemExit("the session stayed busy")

    def cursor(self):
        return json.loads(self.request("GET", "/sync")[1])["cursor"]

    # The sync records after `cursor` until `done(records)` holds.
    def records(self, cursor, done):
        conn = self.connect()
        conn.request("GET", "/events?after=" + cursor, headers={"Authorization": "Bearer " + self.token})
        stream = conn.getresponse()
        out = []
        while not done(out):
            line = stream.fp.readline()
            if not line:
                break
            if line.startswith(b"data:"):
                out.append(json.loads(line[5:])["event"])   # the SyncRecordV1 of the envelope
        conn.close()
        return out

    # From now on every event of GET /events is queued for next_event.
    def follow_events(self):
        self.events = queue.Queue()
        self.stream, response = open_stream(self.port, self.token, "/events", timeout=60)
        reader = SseReader(response)
        threading.Thread(target=self._follow, args=(reader,), daemon=True).start()

    def _follow(self, reader):
        while True:
            frame = reader.next_frame()
            if frame is None:
                return
            if not frame["comment"] and frame["data"] is not None:
                self.events.put((time.perf_counter(), json.loads(frame["data"]).get("event", {})))

    # The first followed event `wanted` accepts, with the time it was read.
    def next_event(self, wanted, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            at, event = self.events.get(timeout=timeout)
            if wanted(event):
                return at, event
        raise SystemExit("no such event came")

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
