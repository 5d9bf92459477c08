#!/usr/bin/env python3
"""The start-up update check's cost when a fresh `update_check.json` suppresses it.

Runs `ostrawind` (the default road) on a pseudo-terminal in a private HOME with the scripted
provider, OSTRAWIND_LOG=debug and a record written a minute ago, RUNS=20 times. The figure is
the time between the "existing_session_check" and "update_check" phase lines of the interface's
log (microsecond timestamps): the configuration load, recovery, the lock and the record read.
A run with OSTRAWIND_SKIP_UPDATE_CHECK=1 is the floor (the check returns at its first step).

    bench/update_check_startup_bench.py [build/ostrawind]
"""
import datetime
import glob
import json
import os
import pty
import select
import shutil
import signal
import statistics
import sys
import tempfile
import time

top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(top, "build", "ostrawind"))
runs = int(os.environ.get("RUNS", "20"))

CONFIG = ("providers:\n  scripted:\n    kind: {type: custom_open_ai_compatible}\n    protocol: test\n"
          "    url: \"http://127.0.0.1:9\"\n    auth: {type: no_auth}\n    test:\n      rules: []\n"
          "      default: {ignore: {text: done}}\nmodels:\n"
          "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n"
          "modelgroups: {'ostrawind:default_model_full': tiny}\n")


def stamp(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc).timestamp()


def phases(home):
    out = {}
    logs = os.path.join(home, ".local", "share", "ostrawind", "logs")
    for path in glob.glob(os.path.join(logs, "*-tui.log")):
        with open(path, errors="replace") as f:
            for line in f:
                if '"startup phase finished"' not in line:
                    continue
                entry = json.loads(line)
                out[entry["fields"]["phase"]] = stamp(entry["timestamp"])
    return out


def one_run(skip):
    home = tempfile.mkdtemp(prefix="ow-update-check-bench-")
    try:
        os.makedirs(os.path.join(home, ".config", "ostrawind"))
        os.makedirs(os.path.join(home, "project"))
        data = os.path.join(home, ".local", "share", "ostrawind")
        os.makedirs(data, mode=0o700)
        with open(os.path.join(home, ".config", "ostrawind", "config.yaml"), "w") as f:
            f.write(CONFIG)
        last = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=1)).replace(microsecond=0)
        with open(os.path.join(data, "update_check.json"), "w") as f:
            f.write(json.dumps({"schema_version": 1, "last_check": last.isoformat(), "highest_seq": 0},
                               separators=(",", ":")))
        env = {"HOME": home, "PATH": "/usr/bin:/bin", "TERM": "xterm-256color", "OSTRAWIND_LOG": "debug"}
        if skip:
            env["OSTRAWIND_SKIP_UPDATE_CHECK"] = "1"
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(os.path.join(home, "project"))
            os.execve(binary, [binary], env)
        deadline = time.time() + 30
        seen = {}
        while time.time() < deadline and "update_check" not in seen:
            if select.select([fd], [], [], 0.05)[0]:
                try:
                    os.read(fd, 65536)
                except OSError:
                    break
            seen = phases(home)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(fd)
        records = [os.path.join(d, "record.json") for d, _, names in os.walk(os.path.join(data, "sessions"))
                   if "record.json" in names]
        for record in records:
            try:
                with open(record) as f:
                    os.kill(json.load(f)["pid"], signal.SIGTERM)
            except (OSError, ValueError, KeyError):
                pass
        if "update_check" not in seen or "existing_session_check" not in seen:
            raise SystemExit("no phase lines in the interface's log")
        return seen["update_check"] - seen["existing_session_check"]
    finally:
        time.sleep(0.2)
        shutil.rmtree(home, True)


for name, skip in (("suppressed by a fresh record", False), ("skipped by the variable", True)):
    micros = sorted(one_run(skip) * 1e6 for _ in range(runs))
    p95 = micros[min(len(micros) - 1, int(round(0.95 * (len(micros) - 1))))]
    print("update_check phase, %-30s median %7.0f us   p95 %7.0f us" % (name, statistics.median(micros), p95))
