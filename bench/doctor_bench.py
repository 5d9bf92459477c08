#!/usr/bin/env python3
"""`ostrawind doctor` wall time, as a developer runs it in a project.

Usage: bench/doctor_bench.py OSTRAWIND [RUNS]

Per case RUNS launches (10 by default), each timed from the spawn to the reaped exit, with
p50, p95 and the maximum: an empty project, and one holding 50 skills, 10 facets and 10
sub-agents. With MCP_SERVERS=1 (and the npm peers installed by scripts/install-deps) a third
case configures three working stdio servers.

A private HOME, XDG tree and TMPDIR; the scripted offline provider.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

CONFIG = """providers:
  scripted:
    kind: {type: custom_open_ai_compatible}
    protocol: test
    url: "http://127.0.0.1:9"
    auth: {type: no_auth}
    test: {rules: [{matcher: {substring: x}, response: {text: y}}], default: error}
models:
  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}
"""


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def project(root, name, skills=0, facets=0, subagents=0, user_extra=None):
    top = os.path.join(root, name)
    if user_extra is None:
        write(os.path.join(top, ".ostrawind", "config.yaml"), CONFIG)
    else:
        # Servers the project's own files named would wait for an approval: these are the user's.
        write(os.path.join(root, "xdg", name, "ostrawind", "config.yaml"), CONFIG + user_extra)
        os.makedirs(os.path.join(top, ".ostrawind"), exist_ok=True)
    for i in range(skills):
        write(os.path.join(top, ".ostrawind", "skills", f"skill{i:02}", "SKILL.md"),
              f"---\ndescription: skill number {i}\n---\nDo thing {i}.\n")
    for i in range(facets):
        write(os.path.join(top, ".ostrawind", "facets", f"facet{i:02}.md"),
              f"---\nname: facet{i:02}\nostrawind:\n  tools: [grep]\n---\nFacet {i}.\n")
    for i in range(subagents):
        write(os.path.join(top, ".ostrawind", "subagents", f"agent{i:02}.md"),
              f"---\nname: agent{i:02}\nostrawind: {{tools: [grep]}}\n---\nAgent {i}.\n")
    return top


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    root = tempfile.mkdtemp(prefix="ow-doctor-bench-")
    try:
        env = {"HOME": os.path.join(root, "home"), "XDG_CONFIG_HOME": os.path.join(root, "xdg/config"),
               "XDG_DATA_HOME": os.path.join(root, "xdg/data"), "XDG_CACHE_HOME": os.path.join(root, "xdg/cache"),
               "TMPDIR": os.path.join(root, "tmp"), "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        for d in ("home", "xdg/config", "xdg/data", "xdg/cache", "tmp"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        cases = [("empty project", project(root, "empty")),
                 ("50 skills, 10 facets, 10 sub-agents", project(root, "full", 50, 10, 10))]
        if os.environ.get("MCP_SERVERS") == "1":
            peers = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers", "node_modules")
            fs_server = os.path.join(peers, "@modelcontextprotocol", "server-filesystem", "dist", "index.js")
            servers = "mcp_servers:\n" + "".join(
                f"  fs{i}: {{transport: stdio, command: node, args: [{fs_server}, {root}]}}\n" for i in range(3))
            cases.append(("three MCP servers", project(root, "mcp", user_extra=servers)))
        for name, cwd in cases:
            env["XDG_CONFIG_HOME"] = os.path.join(root, "xdg", os.path.basename(cwd))
            # What the run found, once, so that a broken fixture does not pass for a fast one.
            report = subprocess.run([binary, "doctor", "--format", "json"], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            found = {c["name"]: c["detail"] for c in json.loads(report.stdout)["checks"]}
            mcp = [c["detail"] for c in json.loads(report.stdout)["checks"] if c["name"] == "mcp"]
            print(f"{name}: " + "; ".join(found.get(k, "-") for k in ("skills", "facets", "subagents")) + "; " +
                  "; ".join(mcp))
            times = []
            for _ in range(runs):
                start = time.perf_counter()
                done = subprocess.run([binary, "doctor"], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                times.append((time.perf_counter() - start) * 1000)
                if done.returncode != 0:
                    sys.exit(f"{name}: doctor exited {done.returncode}\n{done.stdout.decode()}{done.stderr.decode()}")
            times.sort()
            p95 = times[min(len(times) - 1, int(round(0.95 * (len(times) - 1))))]
            print(f"{name:40} p50 {statistics.median(times):8.1f} ms  p95 {p95:8.1f} ms  max {times[-1]:8.1f} ms")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
