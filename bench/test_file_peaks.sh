#!/usr/bin/env bash
# Peak memory and CPU seconds of each batched test or benchmark file compiled alone, with its batch's command
# from build/compile_commands.json (ccache bypassed, objects to a temporary folder), written to
# cmake/test_file_peaks.txt, from which cmake/ow_module.cmake sizes the batches. Run it in a
# built tree (the batches' precompiled headers must exist) after test files or their headers
# changed much, then configure again. Peaks hold under load; seconds grow with it, as they do in
# a full build, which is the load the batches are sized for.
#
#   bench/test_file_peaks.sh [JOBS]        (default: a job per 1.5 GiB of memory, at most nproc)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${OW_BUILD_DIR:-$top/build}
db=$build/compile_commands.json
[ -f "$db" ] || { echo "no $db: build the tree first (scripts/build)" >&2; exit 2; }
mem_jobs=$(( $(awk '/MemAvailable/ {print $2}' /proc/meminfo) / 1572864 ))
jobs=${1:-$(( mem_jobs < $(nproc) ? mem_jobs : $(nproc) ))}
[ "$jobs" -ge 1 ] || jobs=1
exec python3 - "$db" "$top" "$jobs" <<'PY'
import concurrent.futures, json, math, os, re, shlex, subprocess, sys, tempfile
db, top, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
sys.path.insert(0, os.path.join(top, "scripts"))
from compile_db import unit_files
tasks = []
for entry in json.load(open(db)):
    if "/unity/" in entry["file"]:
        tasks += [(entry, f) for f in unit_files(entry["file"], top)]

def measure(task):
    entry, src = task
    args = shlex.split(entry["command"])
    while args and not re.search(r"(g\+\+|c\+\+|clang\+\+)(-\d+)?$", args[0]):
        args.pop(0)  # the launchers (memory gate, ccache)
    with tempfile.TemporaryDirectory() as tmp:
        args[args.index("-o") + 1] = os.path.join(tmp, "unit.o")
        for flag in ("-MF", "-MT"):
            if flag in args:
                i = args.index(flag)
                del args[i:i + 2]
        args = [a for a in args if a != "-MD"]
        args[args.index(entry["file"])] = src
        timing = os.path.join(tmp, "time")
        run = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", timing] + args, cwd=entry["directory"],
                             capture_output=True, text=True)
        if run.returncode:
            return os.path.relpath(src, top), None, run.stderr[-3000:]
        user, system, kib = open(timing).read().split()[-3:]
        return os.path.relpath(src, top), int(kib) // 1024, math.ceil(float(user) + float(system))

with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    results = sorted(pool.map(measure, tasks), key=lambda r: r[0])
failed = [(path, text) for path, mib, text in results if mib is None]
peaks = [r for r in results if r[1] is not None]
commit = subprocess.run(["git", "-C", top, "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
with open(os.path.join(top, "cmake", "test_file_peaks.txt"), "w") as out:
    print("# Peak memory (MiB) and CPU seconds (rounded up) of each batched test file compiled alone:", file=out)
    print(f"# bench/test_file_peaks.sh at commit {commit}.", file=out)
    print("# cmake/ow_module.cmake sizes each batch of test files from these figures.", file=out)
    for path, mib, seconds in peaks:
        print(path, mib, seconds, file=out)
print(f"wrote {top}/cmake/test_file_peaks.txt ({len(peaks)} files)")
for path, text in failed:
    print(f"{path} failed to compile alone (left out of the table):\n{text}", file=sys.stderr)
sys.exit(1 if failed else 0)
PY
