#!/usr/bin/env python3
"""`ostrawind cleanup sessions --dry-run` over 1,000 stored sessions of 100 KiB each.

Usage: bench/cli_cleanup_bench.py OSTRAWIND [RUNS]

The sessions are clones of one `exec` run's session, last active when it ran, each with a
100 KiB file (hard links of one file: the command measures sizes, it does not read contents).
`--older-than 0s` selects them all, so every run discovers, selects and measures 1,000 sessions.
Wall time of the whole command, p50/p95 of RUNS. A private HOME and XDG tree.
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cli_sessions_bench import CONFIG, pct, stored_sessions  # noqa: E402


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    root = tempfile.mkdtemp(prefix="ow-cleanup-bench-")
    for d in ("home", "xdg/config/ostrawind", "xdg/data", "xdg/cache", "project"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    with open(os.path.join(root, "xdg/config/ostrawind/config.yaml"), "w") as f:
        f.write(CONFIG)
    env = dict(os.environ, HOME=os.path.join(root, "home"), XDG_CONFIG_HOME=os.path.join(root, "xdg/config"),
               XDG_DATA_HOME=os.path.join(root, "xdg/data"), XDG_CACHE_HOME=os.path.join(root, "xdg/cache"))
    project = os.path.join(root, "project")
    env = stored_sessions(binary, root, env, project, 1000, pad_bytes=100 * 1024)
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run([binary, "cleanup", "sessions", "--dry-run", "--older-than", "0s"], cwd=project,
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        times.append((time.perf_counter() - start) * 1000)
        if done.returncode != 0 or not done.stdout.startswith(b"would delete 1000 sessions, reclaiming "):
            raise SystemExit("unexpected: %r %r" % (done.stdout, done.stderr))
    print("runs: %d; %s" % (runs, done.stdout.decode().strip()))
    print("%-52s p50 %8.1f ms  p95 %8.1f ms" % ("cleanup sessions --dry-run, 1,000 x 100 KiB", pct(times, 0.5),
                                                 pct(times, 0.95)))
    subprocess.run(["rm", "-rf", root])


if __name__ == "__main__":
    main()
