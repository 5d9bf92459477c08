#!/usr/bin/env python3
"""The MCP control routes on a real daemon: how long POST /mcp/fs/reconnect and
POST /mcp/fs/disable take to answer, and how long an enable takes until the server's tools are in
GET /daemon-state.

Usage: bench/mcp_control_route_bench.py OSTRAWIND [ROUNDS]

One daemon (`ostrawind new --no-attach`, the scripted provider, a private HOME and XDG tree) with
the pinned filesystem MCP server of tests/peers over stdio (npm ci --prefix tests/peers). Each
round disconnects the server, times the reconnect's answer and waits until it is connected again,
then times the disable's answer and the enable until the tools are listed. Prints p50 and p99 in
milliseconds. The daemon is stopped at the end.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import Daemon, pct, scripted_config  # noqa: E402

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers")
SERVER = os.path.join(PEERS, "node_modules", "@modelcontextprotocol", "server-filesystem", "dist", "index.js")


def fs_row(daemon):
    status, body = daemon.request("GET", "/daemon-state")
    if status != 200:
        return None
    for row in json.loads(body).get("mcp", []):
        if row.get("name") == "fs":
            return row
    return None


def wait_for(daemon, state, with_tools=False, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        row = fs_row(daemon)
        if row and row["state"] == state and (not with_tools or row.get("synthetic_tools")):
            return
        time.sleep(0.002)
    raise SystemExit("the server did not become %s: %r" % (state, fs_row(daemon)))


def timed_post(daemon, path):
    t = time.perf_counter()
    status, body = daemon.request("POST", path)
    took = (time.perf_counter() - t) * 1e3
    if status != 200:
        raise SystemExit("POST %s answered %d: %r" % (path, status, body))
    return took


def main():
    if not os.path.exists(SERVER):
        raise SystemExit("the MCP peers are not installed: npm ci --prefix tests/peers")
    binary = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    files_dir = os.path.join(os.path.dirname(SERVER), "..")   # any directory will do
    # In the user's configuration: a project's own server would wait for the developer's approval.
    servers = ("mcp_servers:\n  fs: {transport: stdio, command: node, args: [%s, %s]}\n"
               % (json.dumps(SERVER), json.dumps(os.path.abspath(files_dir))))
    daemon = Daemon(binary, "{}\n", prefix="ow-mcp-control-bench-", user_config=scripted_config() + servers)
    reconnect, disable, enable = [], [], []
    try:
        wait_for(daemon, "connected", True)
        for _ in range(rounds):
            timed_post(daemon, "/mcp/fs/disconnect")
            wait_for(daemon, "disconnected")
            reconnect.append(timed_post(daemon, "/mcp/fs/reconnect"))
            wait_for(daemon, "connected", True)
            disable.append(timed_post(daemon, "/mcp/fs/disable"))
            wait_for(daemon, "disabled")
            t = time.perf_counter()
            timed_post(daemon, "/mcp/fs/enable")
            wait_for(daemon, "connected", True)
            enable.append((time.perf_counter() - t) * 1e3)
    finally:
        daemon.stop()
    for name, values in (("reconnect answer", reconnect), ("disable answer", disable),
                         ("enable to tools in /daemon-state", enable)):
        print("%-34s p50 %8.2f ms  p99 %8.2f ms  (n=%d)" % (name, pct(values, 0.5), pct(values, 0.99), len(values)))


if __name__ == "__main__":
    main()
