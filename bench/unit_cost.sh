#!/usr/bin/env bash
# CPU time and peak memory of compiling one file, with its command from build/compile_commands.json
# (the object goes to a temporary file, ccache is bypassed). Extra arguments are added to the
# command, e.g. -ftime-report or -fsyntax-only.
#
#   bench/unit_cost.sh src/daemon/agent_loop/assistant_response/assistant_response.cpp [flag...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
db=${OW_BUILD_DIR:-$top/build}/compile_commands.json
[ -f "$db" ] || { echo "no $db: configure the tree first (scripts/build)" >&2; exit 2; }
[ $# -ge 1 ] || { echo "usage: bench/unit_cost.sh FILE [flag...]" >&2; exit 2; }
file=$(realpath "$1")
shift
exec python3 - "$db" "$file" "$@" <<'EOF'
import json, os, shlex, subprocess, sys, tempfile
db, file, extra = sys.argv[1], sys.argv[2], sys.argv[3:]
for entry in json.load(open(db)):
    if os.path.realpath(os.path.join(entry["directory"], entry["file"])) == file:
        break
else:
    sys.exit(f"{file} is not in {db}")
args = shlex.split(entry["command"])
with tempfile.TemporaryDirectory() as tmp:
    args[args.index("-o") + 1] = os.path.join(tmp, "unit.o")
    timing = os.path.join(tmp, "time")
    run = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", timing] + args + extra, cwd=entry["directory"])
    wall, user, system, kib = open(timing).read().split()[-4:]
print(f"{os.path.relpath(file)}: cpu {float(user) + float(system):.1f} s, peak {int(kib) / 1024:.0f} MiB, wall {float(wall):.1f} s")
sys.exit(run.returncode)
EOF
