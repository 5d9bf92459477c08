#!/usr/bin/env python3
"""The sessions picker from start to its first frame, over 1,000 sessions of which 5 are live.

Usage: bench/picker_first_frame_bench.py OSTRAWIND [RUNS]

`ostrawind continue` runs on a pseudo-terminal (the picker needs one); per run, the wall time
from the start of the process to the first byte of the picker's header on the terminal, then
Esc leaves it. The stored sessions are clones of one `exec` run (as cli_sessions_bench.py makes
them); the live ones are `new --no-attach` daemons, each probed for an attached interface
before the first frame. A private HOME and XDG tree; every daemon is stopped at the end.
"""
import fcntl
import json
import os
import pty
import re
import select
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cli_sessions_bench import CONFIG, pct, stored_sessions  # noqa: E402

GOAL_MS = 500.0


def first_frame_ms(binary, project, env):
    start = time.perf_counter()
    pid, fd = pty.fork()
    if pid == 0:
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
        os.chdir(project)
        os.execve(binary, [binary, "continue"], env)
    seen = b""
    elapsed = None
    deadline = time.time() + 30
    try:
        while time.time() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
            if elapsed is None and b"Resume Session" in seen:
                elapsed = (time.perf_counter() - start) * 1000
                os.write(fd, b"\x1b")
    finally:
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass
        os.close(fd)
    if elapsed is None:
        raise SystemExit("the picker drew no frame: %r" % seen[-400:])
    return elapsed


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    root = tempfile.mkdtemp(prefix="ow-picker-bench-")
    env = dict(os.environ)
    for d in ("home", "xdg/config/ostrawind", "xdg/cache", "project"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    with open(os.path.join(root, "xdg/config/ostrawind/config.yaml"), "w") as f:
        f.write(CONFIG)
    env.update(HOME=os.path.join(root, "home"), XDG_CONFIG_HOME=os.path.join(root, "xdg/config"),
               XDG_CACHE_HOME=os.path.join(root, "xdg/cache"), TERM="xterm-256color")
    env.pop("TMUX", None)
    project = os.path.join(root, "project")
    env = stored_sessions(binary, root, env, project, 995)
    pids = []
    try:
        for _ in range(5):
            out = subprocess.run([binary, "new", "--no-attach"], cwd=project, env=env, check=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
            sid = re.match(r"session_id=(\S+) port=", out).group(1)
            for dirpath, _, files in os.walk(env["XDG_DATA_HOME"]):
                if os.path.basename(dirpath) == sid and "record.json" in files:
                    with open(os.path.join(dirpath, "record.json")) as f:
                        pids.append(json.load(f)["pid"])
        first_frame_ms(binary, project, env)   # warm the page cache
        times = [first_frame_ms(binary, project, env) for _ in range(runs)]
    finally:
        for pid in pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
    median = statistics.median(times)
    print("picker first frame, 1,000 sessions (5 live), %d runs: median %.1f ms, p95 %.1f ms (goal %.0f ms: %s)"
          % (runs, median, pct(times, 0.95), GOAL_MS, "met" if median < GOAL_MS else "missed"))
    subprocess.run(["rm", "-rf", root])


if __name__ == "__main__":
    main()
