#!/usr/bin/env python3
"""GET /state on a real daemon, idle and while a turn runs: time from the request to its 200.

Usage: bench/state_route_bench.py OSTRAWIND [REQUESTS]

One daemon (`ostrawind new --no-attach`, the scripted provider, a private HOME and XDG tree).
The idle row asks GET /state REQUESTS times in a row. The busy row sends prompts whose scripted
answer runs `sleep 3` in the session shell and asks GET /state as fast as it can while the turn
runs (turn_in_flight true), until REQUESTS answers were timed. The daemon is stopped at the end.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prompt_route_bench as base  # noqa: E402

base.CONFIG = """providers:
  scripted:
    kind: {type: custom_open_ai_compatible}
    protocol: test
    url: "http://127.0.0.1:9"
    auth: {type: no_auth}
    test:
      rules:
        - {matcher: {substring: run-sleep},
           response: {tool_use: {calls: [{id: c1, name: shell_exec, input: {command: 'sleep 3'}}]}}}
      default: {ignore: {text: done}}
models:
  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}
"""


class Daemon(base.Daemon):
    def __init__(self, binary):
        # The shell tool is asked about unless allowed; the permission file must exist first.
        original = os.makedirs

        def makedirs(path, exist_ok=False):
            original(path, exist_ok=exist_ok)
            if path.endswith("project/.ostrawind"):
                with open(os.path.join(path, "permissions.yaml"), "w") as f:
                    f.write("version: 2\nallow: [{tool: shell_exec}]\n")
        os.makedirs = makedirs
        try:
            super().__init__(binary)
        finally:
            os.makedirs = original

    def timed_state(self):
        t = time.perf_counter()
        status, body = self.request("GET", "/state")
        took = (time.perf_counter() - t) * 1e3
        if status != 200:
            raise SystemExit("GET /state answered %d: %r" % (status, body))
        return took, json.loads(body)


def main():
    binary = os.path.abspath(sys.argv[1])
    requests = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    daemon = Daemon(binary)
    idle, busy = [], []
    try:
        daemon.wait_idle()
        for _ in range(requests):
            idle.append(daemon.timed_state()[0])
        while len(busy) < requests:
            daemon.post(json.dumps({"content": "run-sleep"}))
            while len(busy) < requests:
                took, state = daemon.timed_state()
                if not state.get("turn_in_flight"):
                    if busy:
                        break
                    continue
                busy.append(took)
            daemon.wait_idle()
    finally:
        daemon.stop()
    print("requests: %d each, one connection" % requests)
    for label, v in (("GET /state, idle", idle), ("GET /state, a turn running", busy)):
        print("%-30s p50 %7.2f ms  p99 %7.2f ms" % (label, base.pct(v, 0.5), base.pct(v, 0.99)))


if __name__ == "__main__":
    main()
