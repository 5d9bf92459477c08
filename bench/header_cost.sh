#!/usr/bin/env bash
# CPU time and peak memory of a unit that holds nothing but #include lines, compiled with the
# command of a file from build/compile_commands.json (default: a daemon library file), so a
# header's cost can be read without the rest of a file. With --each, every direct project
# include of the last header is added in turn to the others, which shows what each one adds.
#
#   bench/header_cost.sh daemon/state/app_state.hpp
#   bench/header_cost.sh core/event/daemon_event.hpp daemon/state/app_state.hpp   # both together
#   bench/header_cost.sh --each core/event/daemon_event.hpp daemon/state/app_state.hpp
#   bench/header_cost.sh --like src/cli/exec/run.cpp cli/exec/run.hpp
#
# Headers are named as they are included (relative to src/, or <...> for system headers).
# OW_JOBS (default 4) units compile at once in --each; extra compiler flags go in OW_FLAGS.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
db=${OW_BUILD_DIR:-$top/build}/compile_commands.json
[ -f "$db" ] || { echo "no $db: configure the tree first (scripts/build)" >&2; exit 2; }
exec python3 - "$db" "$top" "$@" <<'EOF'
import concurrent.futures, json, os, re, shlex, subprocess, sys, tempfile
db, top, args = sys.argv[1], sys.argv[2], sys.argv[3:]
like, each = "src/daemon/state/app_state.cpp", False
while args and args[0].startswith("--"):
    if args[0] == "--each": each = True; args = args[1:]
    elif args[0] == "--like" and len(args) > 1: like = args[1]; args = args[2:]
    else: sys.exit(f"unknown option {args[0]}")
if not args:
    sys.exit("usage: bench/header_cost.sh [--each] [--like FILE] HEADER...")
sys.path.insert(0, os.path.join(top, "scripts"))
from compile_db import command_for
found = command_for(db, os.path.realpath(os.path.join(top, like)), top)
if not found:
    sys.exit(f"{like} is not in {db}")
directory, base = found
base += shlex.split(os.environ.get("OW_FLAGS", ""))

def line(h):
    return f"#include {h}\n" if h.startswith("<") else f'#include "{h}"\n'

def cost(headers, tmp, name):
    src = os.path.join(tmp, f"{name}.cpp")
    with open(src, "w") as f:
        f.writelines(line(h) for h in headers)
    cmd = list(base)
    cmd[cmd.index("-c") + 1] = src
    cmd[cmd.index("-o") + 1] = os.path.join(tmp, f"{name}.o")
    timing = os.path.join(tmp, f"{name}.time")
    run = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", timing] + cmd, cwd=directory,
                         capture_output=True, text=True)
    if run.returncode:
        errors = [l for l in run.stderr.splitlines() if "error" in l]
        return None, (errors or run.stderr.strip().splitlines() or ["?"])[0]
    user, system, kib = open(timing).read().split()[-3:]
    return (float(user) + float(system), int(kib) / 1024), None

def show(label, result):
    value, error = result
    print(f"{label}: " + (f"cpu {value[0]:.1f} s, peak {value[1]:.0f} MiB" if value else f"failed: {error}"), flush=True)

with tempfile.TemporaryDirectory() as tmp:
    if not each:
        show(" + ".join(args), cost(args, tmp, "unit"))
        sys.exit(0)
    *others, last = args
    path = os.path.join(top, "src", last)
    if not os.path.isfile(path):
        sys.exit(f"--each needs a project header as the last argument (src/{last} not found)")
    direct = re.findall(r'^#include "([^"]+)"', open(path).read(), re.M)
    units = [("(without " + last + ")", others or ["<cstddef>"])] + [(h, others + [h]) for h in direct] + [(last, args)]
    with concurrent.futures.ThreadPoolExecutor(int(os.environ.get("OW_JOBS", "4"))) as pool:
        results = list(pool.map(lambda iu: cost(iu[1][1], tmp, f"u{iu[0]}"), enumerate(units)))
    floor = results[0][0]
    rows = []
    for (label, _), (value, error) in zip(units, results):
        if value and floor:
            rows.append((value[1] - floor[1], f"{label}: cpu {value[0]:.1f} s (+{value[0] - floor[0]:.1f}), "
                                              f"peak {value[1]:.0f} MiB (+{value[1] - floor[1]:.0f})"))
        else:
            rows.append((0, f"{label}: failed: {error}"))
    for _, text in sorted(rows, key=lambda r: -r[0]):
        print(text)
EOF
