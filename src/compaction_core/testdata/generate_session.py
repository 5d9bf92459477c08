#!/usr/bin/env python3
"""Writes a session log by running `ostrawind exec` once against the scripted provider.

usage: generate_session.py OSTRAWIND OUT.jsonl [--calls N]

The scripted model makes N tool calls in four stretches, each ended by a text answer (the
last three after the run's structured-output reminders): 40 KB file reads, `seq 1 5000`,
PNG files, todos created and completed, directory listings, globs, long grep pipelines, a
command with a secret-looking assignment, a read that fails, and now and then two calls at
once. Everything runs in a fresh HOME with the configuration in the user layer; the session's
log.jsonl is copied to OUT.jsonl. The same calls give the same log apart from identifiers
and times.
"""

import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

PROMPT = "Record the session for the compaction tests"


def png(width, height, rgb):
    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def write_project(project):
    os.makedirs(os.path.join(project, "notes"))
    line = "The quick brown fox jumps over the lazy dog, line {:05d}.\n"
    with open(os.path.join(project, "big.txt"), "w") as f:
        for i in range(700):
            f.write(line.format(i))  # about 40 KB
    for k in range(8):
        with open(os.path.join(project, "notes", "file_{}.txt".format(k)), "w") as f:
            f.write("note {} <draft> & \"quoted\" text\n".format(k) * (k + 2))
    colours = [(200, 30, 30), (30, 200, 30), (30, 30, 200), (200, 200, 30), (30, 200, 200)]
    for k, rgb in enumerate(colours):
        with open(os.path.join(project, "image_{}.png".format(k)), "wb") as f:
            f.write(png(4 + k, 4, rgb))
    subprocess.run(["git", "init", "-q", "."], cwd=project, check=True)


def calls(count):
    """The scripted responses, in order: lists of tool calls, or a text answer."""
    out = []
    created = 0
    completed = 0
    for i in range(count):
        answered = sum(1 for r in out if isinstance(r, str))
        if i > 0 and i % (count // 4 or 1) == 0 and answered < 3:
            out.append("Stretch {} is done; carrying on with the next files.".format(answered + 1))
        cid = "call_{:05d}".format(i)
        if i % 40 == 0:
            call = ("file_read", {"path": "big.txt"})
        elif i % 40 == 20:
            call = ("shell_exec", {"command": "seq 1 5000"})
        elif i % 25 == 7:
            call = ("file_read", {"path": "image_{}.png".format((i // 25) % 5)})
        elif i % 10 == 3:
            created += 1
            call = ("todo_create", {"title": "Step {}".format(created), "description": "Check part {} of the notes".format(created)})
        elif i % 10 == 8 and completed < created:
            completed += 1
            call = ("todo_complete", {"id": completed})
        elif i % 30 == 11:
            call = ("shell_exec", {"command": "API_TOKEN=s3cr3t-value printenv HOME"})
        elif i % 30 == 17:
            call = ("file_read", {"path": "notes/missing.txt"})
        elif i % 6 == 1:
            call = ("shell_exec", {"command": "ls -la notes"})
        elif i % 6 == 5:
            call = ("glob", {"pattern": "notes/*.txt"})
        elif i % 2 == 0:
            k = i % 6
            call = ("shell_exec", {"command": "grep -n -i 'note' notes/file_{}.txt notes/file_{}.txt notes/file_{}.txt | "
                                              "sort -t: -k2 -n | head -n 20 | cut -c1-120 | tr -s ' '  "
                                              "# pass {} of the compaction recording".format(k, k + 1, k + 2, i)})
        else:
            call = ("file_read", {"path": "notes/file_{}.txt".format(i % 8)})
        batch = [{"id": cid, "name": call[0], "input": call[1]}]
        if i % 13 == 12:
            batch.append({"id": cid + "_b", "name": "file_read", "input": {"path": "notes/file_{}.txt".format((i + 3) % 8)}})
        out.append(batch)
    # The last stretch reads two images just before the end, so that the verbatim window holds them.
    out.append([{"id": "call_last_a", "name": "file_read", "input": {"path": "image_0.png"}}])
    out.append([{"id": "call_last_b", "name": "file_read", "input": {"path": "image_3.png"}}])
    out.append("All files are recorded.")
    return out


def config(responses):
    rules = []
    for response in responses:
        answer = {"text": response} if isinstance(response, str) else {"tool_use": {"calls": response}}
        rules.append({"matcher": {"substring": PROMPT}, "count": 1, "response": answer})
    text = "providers:\n  scripted:\n    kind: {type: custom_open_ai_compatible}\n    protocol: test\n"
    text += "    url: \"http://127.0.0.1:9\"\n    auth: {type: no_auth}\n    test:\n      rules:\n"
    text += "".join("        - " + json.dumps(rule) + "\n" for rule in rules)
    text += "      default: {ignore: {text: finished}}\n"
    # A window no history of this size comes near, so that no compaction runs while recording.
    text += "models:\n  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 4000000000}\n"
    return text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("out")
    parser.add_argument("--calls", type=int, default=110)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="ow-session-gen-")
    try:
        dirs = {name: os.path.join(root, name) for name in ("home", "xdg/config", "xdg/data", "xdg/cache", "project")}
        for d in dirs.values():
            os.makedirs(d)
        write_project(dirs["project"])
        os.makedirs(os.path.join(dirs["xdg/config"], "ostrawind"))
        with open(os.path.join(dirs["xdg/config"], "ostrawind", "config.yaml"), "w") as f:
            f.write(config(calls(args.calls)))
        env = dict(os.environ, HOME=dirs["home"], XDG_CONFIG_HOME=dirs["xdg/config"], XDG_DATA_HOME=dirs["xdg/data"],
                   XDG_CACHE_HOME=dirs["xdg/cache"])
        env.pop("OSTRAWIND_CONFIG_PATH", None)
        ran = subprocess.run([os.path.abspath(args.binary), "exec", "--max-tool-turns", str(args.calls + 100), PROMPT], cwd=dirs["project"],
                             env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=3600)
        sessions = os.path.join(dirs["xdg/data"], "ostrawind", "sessions-v1")
        found = os.listdir(sessions) if os.path.isdir(sessions) else []
        if len(found) != 1:
            sys.exit("exec left {} sessions (status {}):\n{}".format(len(found), ran.returncode, ran.stderr))
        shutil.copyfile(os.path.join(sessions, found[0], "log.jsonl"), args.out)
        with open(args.out) as f:
            print("{} entries (exec status {})".format(sum(1 for _ in f), ran.returncode))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
