#!/usr/bin/env bash
# CPU time and peak memory of compiling one file, with its command from build/compile_commands.json
# (the object goes to a temporary file, ccache is bypassed). Extra arguments are added to the
# command, e.g. -ftime-report or -fsyntax-only. With --vs, the file also compiles at the same
# moment with the flags given there added instead, so the two figures compare under one load
# (CPU and peak hold under load, wall does not). OW_BUILD_DIR names another configured tree.
#
#   bench/unit_cost.sh src/daemon/agent_loop/assistant_response/assistant_response.cpp [flag...]
#   bench/unit_cost.sh --vs "-Og" src/daemon/routes/prompt_route_test.cpp
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
db=${OW_BUILD_DIR:-$top/build}/compile_commands.json
[ -f "$db" ] || { echo "no $db: configure the tree first (scripts/build)" >&2; exit 2; }
vs=
vs_set=0
if [ "${1:-}" = --vs ]; then
  [ $# -ge 2 ] || { echo "usage: bench/unit_cost.sh [--vs FLAGS] FILE [flag...]" >&2; exit 2; }
  vs=$2 vs_set=1
  shift 2
fi
[ $# -ge 1 ] || { echo "usage: bench/unit_cost.sh [--vs FLAGS] FILE [flag...]" >&2; exit 2; }
file=$(realpath "$1")
shift
exec python3 - "$db" "$top" "$file" "$vs_set" "$vs" "$@" <<'PY'
import os, shlex, subprocess, sys, tempfile
db, top, file, vs_set, vs, extra = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1", sys.argv[5], sys.argv[6:]
sys.path.insert(0, os.path.join(top, "scripts"))
from compile_db import command_for
found = command_for(db, file, top)
if not found:
    sys.exit(f"{file} is not in {db}")
directory, args = found
variants = [("", extra)] + ([(f" [{vs}]", shlex.split(vs))] if vs_set else [])
with tempfile.TemporaryDirectory() as tmp:
    runs = []
    for n, (label, flags) in enumerate(variants):
        cmd = list(args)
        cmd[cmd.index("-o") + 1] = os.path.join(tmp, f"unit{n}.o")
        timing = os.path.join(tmp, f"time{n}")
        runs.append((label, timing, subprocess.Popen(["/usr/bin/time", "-f", "%e %U %S %M", "-o", timing] + cmd + flags,
                                                     cwd=directory)))
    rc = 0
    for label, timing, run in runs:
        rc = run.wait() or rc
        wall, user, system, kib = open(timing).read().split()[-4:]
        print(f"{os.path.relpath(file)}{label}: cpu {float(user) + float(system):.1f} s, peak {int(kib) / 1024:.0f} MiB, "
              f"wall {float(wall):.1f} s, exit {run.returncode}")
sys.exit(rc)
PY
