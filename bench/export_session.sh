#!/usr/bin/env bash
# `ostrawind export-session` of a generated 10,000-message session, in one run: wall time and
# peak RSS of the whole process (from wait4's rusage), the page's size. Goal: under 2 s.
# The session alternates a markdown prompt (a table, a list, a fenced block, a link), a tool
# call with a shell-like input, its result (with a differing live display) and a markdown
# answer, written as a daemon writes its log lines.
#
#   bench/export_session.sh [build/ostrawind]      # MESSAGES=10000, RUNS=5 by default
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-$top/build/ostrawind}
if [ ! -x "$binary" ]; then
  echo "no executable at $binary (run scripts/build first)" >&2
  exit 1
fi
exec python3 - "$binary" "${MESSAGES:-10000}" "${RUNS:-5}" <<'PY'
import json, os, resource, shutil, statistics, subprocess, sys, tempfile, time, uuid

binary, count, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
root = tempfile.mkdtemp(prefix="ow-export-bench-")
try:
    sid = "0kzzzz-bench"
    session = os.path.join(root, "sessions", sid)
    os.makedirs(session)
    prompt_md = ("Please look at **this** <ostrawind-ref type=\"file\" name=\"src/main.rs\"/> and `fix` it.\n\n"
                 "| col | value |\n|---|---|\n| a | 1 |\n| b | 2 |\n\n- [ ] first\n- [x] second\n\n"
                 "```rust\nfn main() { println!(\"<hello & bye>\"); }\n```\n\nSee [docs](https://example.com/docs).\n")
    answer_md = "I changed *three* files:\n\n1. `a.rs`\n2. `b.rs`\n3. `c.rs`\n\n> Done & <checked>.\n"
    output = "exit_code=0\nstdout:\n" + "line of output <with> & markup\n" * 20
    lines, n, i = [], 0, 0
    while n < count:
        prompt = str(uuid.uuid4())
        ts = "2026-12-31T06:%02d:%02d.%06dZ" % ((i // 60) % 60, i % 60, i % 1000000)
        call = "call-%d" % i
        for m in (
            {"type": "user", "content": prompt_md, "prompt_id": prompt, "kind": "human", "emitted_at": ts},
            {"type": "assistant", "blocks": [{"type": "tool_use", "id": call, "name": "shell_exec",
                                              "input": {"command": "cargo   test\n --all %d" % i}}],
             "prompt_id": prompt, "emitted_at": ts},
            {"type": "tool_result", "results": [{"tool_use_id": call, "content": {"text": output},
                                                 "is_error": False, "live_display": {"text": output + "(live)"}}],
             "prompt_id": prompt, "emitted_at": ts},
            {"type": "assistant", "blocks": [{"type": "text", "text": answer_md}], "prompt_id": prompt,
             "emitted_at": ts},
        ):
            if n < count:
                lines.append(json.dumps(m, separators=(",", ":")))
                n += 1
        i += 1
    with open(os.path.join(session, "log.jsonl"), "w") as f:
        f.write("\n".join(lines) + "\n")
    log_size = os.path.getsize(os.path.join(session, "log.jsonl"))
    env = {"HOME": root, "XDG_CONFIG_HOME": root + "/config", "XDG_DATA_HOME": root + "/data",
           "XDG_CACHE_HOME": root + "/cache", "PATH": "/usr/bin:/bin"}
    walls, peaks = [], []
    out = os.path.join(root, "out.html")
    for _ in range(runs):
        start = time.monotonic()
        p = subprocess.Popen([binary, "export-session", sid, "--sessions-dir", os.path.join(root, "sessions"),
                              "--output-file", out, "--force"], env=env, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(p.pid, 0)
        walls.append(time.monotonic() - start)
        err = p.stderr.read().decode()
        if status != 0:
            sys.exit("export failed: " + err)
        peaks.append(usage.ru_maxrss / 1024)
    print("messages: %d, log: %.1f MiB, page: %.1f MiB" % (count, log_size / 2**20, os.path.getsize(out) / 2**20))
    print("wall: median %.3f s, min %.3f s, max %.3f s over %d runs (goal < 2 s)"
          % (statistics.median(walls), min(walls), max(walls), runs))
    print("peak RSS: median %.1f MiB, max %.1f MiB" % (statistics.median(peaks), max(peaks)))
finally:
    shutil.rmtree(root, True)
PY
