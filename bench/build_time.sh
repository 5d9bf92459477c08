#!/usr/bin/env bash
# Measures the build as a new user or CI meets it: a fresh clone of the committed HEAD in a
# temporary folder, no compiler cache, `scripts/build` with every target. Prints the wall and
# CPU time, the ten slowest files with their peak memory, how many files pass the limits
# (25 s, 1.2 GiB), and the time to rebuild `ostrawind` after touching one daemon .cpp.
#
#   bench/build_time.sh [--test | --ci] [--headers] [--peaks] [--keep]
#
#   --test     then runs `scripts/test` as .ci/run does (CI=true OW_REQUIRE_PEERS=1): ctest
#              and the sanitizer trees, whose build is timed with it
#   --ci       runs `scripts/test` as .ci/run does instead of `scripts/build`, from the fresh
#              clone: the wall time CI takes
#   --headers  also touches src/core/tool/tool_context.hpp and src/core/event/daemon_event.hpp
#              in turn and times each rebuild of `ostrawind`
#   --peaks    writes the peak memory of each target's heaviest unit to cmake/unit_peaks.cmake
#              of this checkout, and of each unit to cmake/unit_peaks.txt, from which
#              scripts/mem-gate decides what compiles at once
#   --keep     leaves the temporary folder (its path is printed); it needs about 15 GiB, 20 with
#              --test, and is removed at the end otherwise
#
# Environment: OW_JOBS (default nproc), OW_CMAKE_ARGS (added to the configure line),
# OW_TOUCH_CPP (the daemon file touched, relative to the checkout) and OW_TOUCH_TARGET (what is
# rebuilt after a touch; default ostrawind), OW_BUILD_TIME_DIR (where
# the temporary folder goes; default /tmp), OW_FRESH_CCACHE=1 (a new empty ccache in the
# folder instead of CCACHE_DISABLE=1), OW_SHARED_DIR (the outside test suites for --test; default
# ../shared beside the checkout). Run it on a quiet machine: every figure but the CPU
# times and peak memories depends on what else runs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
run_tests=0 ci=0 headers=0 peaks=0 keep=0
for a in "$@"; do
  case $a in
    --test) run_tests=1 ;;
    --ci) ci=1 ;;
    --headers) headers=1 ;;
    --peaks) peaks=1 ;;
    --keep) keep=1 ;;
    *) echo "usage: bench/build_time.sh [--test | --ci] [--headers] [--peaks] [--keep]" >&2; exit 2 ;;
  esac
done
jobs=${OW_JOBS:-$(nproc)}
touch_cpp=${OW_TOUCH_CPP:-src/daemon/agent_loop/assistant_response/completion.cpp}
touch_target=${OW_TOUCH_TARGET:-ostrawind}

work=$(mktemp -d "${OW_BUILD_TIME_DIR:-/tmp}/ow-build-time.XXXXXX")
if [ "$keep" = 0 ]; then trap 'rm -rf "$work"' EXIT; fi
src=$work/ostrawind
git clone --quiet --no-hardlinks "$top" "$src"
git -C "$src" checkout --quiet "$(git -C "$top" rev-parse HEAD)"
# The grammar sources (configure time) and the npm oracles (OW_REQUIRE_PEERS tests) come from
# npm; reuse the checkout's copies (scripts/install-deps makes the oracles).
for d in grammars npm; do
  if [ -d "$top/.cache/$d" ]; then mkdir -p "$src/.cache" && cp -a "$top/.cache/$d" "$src/.cache/"; fi
done
if [ "$run_tests$ci" != 00 ] && [ ! -d "$src/.cache/npm" ]; then
  echo "no .cache/npm in $top: run scripts/install-deps there first (the tests need its oracles)" >&2
  exit 2
fi
if [ -z "${OW_SHARED_DIR:-}" ] && [ -d "$top/../shared" ]; then export OW_SHARED_DIR=$top/../shared; fi

if [ "${OW_FRESH_CCACHE:-}" = 1 ]; then
  export CCACHE_DIR=$work/ccache
  unset CCACHE_DISABLE
else
  export CCACHE_DISABLE=1
fi
export OW_UNIT_LOG=$work/units.log
: > "$OW_UNIT_LOG"
export OW_CMAKE_ARGS="-DOW_COMPILE_WRAPPER=$src/bench/unit_time.sh ${OW_CMAKE_ARGS:-}"

# The cpu line of /proc/stat: total and steal jiffies. A virtual machine whose host is busy loses
# time to steal, and the same tree then builds a fifth slower or more: compare runs with it.
cpu_ticks() { awk '/^cpu / { t = 0; for (i = 2; i <= NF; i++) t += $i; print t, $9 }' /proc/stat; }

# timed LABEL COMMAND...: runs the command, logs its output, prints wall and CPU time.
timed() {
  local label=$1 t=$work/time.$RANDOM before after
  shift
  before=$(cpu_ticks)
  if ! /usr/bin/time -f '%e %U %S' -o "$t" "$@" > "$work/$label.log" 2>&1; then
    tail -n 30 "$work/$label.log"
    echo "$label failed (log: $work/$label.log)" >&2
    keep=1 && trap - EXIT
    exit 1
  fi
  after=$(cpu_ticks)
  read -r wall user sys < <(tail -n 1 "$t")
  steps=$(grep -cE '^\[[0-9]+/[0-9]+\]' "$work/$label.log" || true)
  awk -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" -v n="$steps" -v b="$before" -v a="$after" \
    'BEGIN { split(b, x, " "); split(a, y, " "); d = y[1] - x[1]; st = d > 0 ? 100 * (y[2] - x[2]) / d : 0
             printf "%-28s wall %7.1f s (%5.1f min)  cpu %8.1f s (%6.1f min)  %s steps  steal %.1f %%\n", l, w, w / 60, u + s, (u + s) / 60, n, st }'
}

echo "commit $(git -C "$src" rev-parse --short HEAD), $jobs jobs, $(nproc) cores, $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
cd "$src"
if [ "$ci" = 1 ]; then
  CI=true OW_REQUIRE_PEERS=1 OW_JOBS=$jobs timed test scripts/test
  grep -E 'tests passed|tests failed|^scripts/test: ' "$work/test.log" | sed 's/^/  /'
else
  timed build scripts/build -j "$jobs"
fi

echo
echo "ten slowest files (CPU s, peak MiB, wall s under the build's load):"
# awk reads all of sort's output: `head` would close the pipe and pipefail would end the script.
sort -k2,2 -rn "$OW_UNIT_LOG" | awk 'NR <= 10 { printf "  %6.1f s  %5.0f MiB  %6.1f s  %s\n", $2, $3 / 1024, $1, $4 }'
echo "largest peak memory:"
sort -k3,3 -rn "$OW_UNIT_LOG" | awk 'NR <= 3 { printf "  %6.1f s  %5.0f MiB  %s\n", $2, $3 / 1024, $4 }'
awk '{ n++; cpu += $2; if ($2 > 25) slow++; if ($3 > 1.2 * 1048576) big++ }
     END { printf "%d files, %.1f CPU min compiling; %d above 25 s CPU, %d above 1.2 GiB\n", n, cpu / 60, slow, big }' "$OW_UNIT_LOG"

if [ "$peaks" = 1 ]; then
  python3 - "$OW_UNIT_LOG" "$(git -C "$src" rev-parse --short HEAD)" "$top/cmake" <<'PY'
import collections, re, sys
log, commit, out = sys.argv[1:4]
peak = collections.defaultdict(int)
unit = {}
for line in open(log):
    fields = line.split()
    mib = int(fields[2]) // 1024
    unit[fields[3]] = max(unit.get(fields[3], 0), mib)
    m = re.search(r"CMakeFiles/([A-Za-z0-9_]+)\.dir/", fields[3])
    if m:
        peak[m.group(1)] = max(peak[m.group(1)], mib)
with open(f"{out}/unit_peaks.cmake", "w") as f:
    print(f"# Peak memory (MiB) of each target's heaviest unit: bench/build_time.sh --peaks at commit {commit}.", file=f)
    print("# cmake/toolchain.cmake admits each compile of a target by this figure (scripts/mem-gate).", file=f)
    for target in sorted(peak):
        print(f"set(ow_peak_mib_{target} {peak[target]})", file=f)
with open(f"{out}/unit_peaks.txt", "w") as f:
    print(f"# Peak memory (MiB) of each unit by its object: bench/build_time.sh --peaks at commit {commit}.", file=f)
    print("# scripts/mem-gate counts a unit listed here at this figure when less than its target's.", file=f)
    for obj in sorted(unit):
        print(f"{obj} {unit[obj]}", file=f)
PY
  echo "wrote $top/cmake/unit_peaks.cmake ($(grep -c '^set' "$top/cmake/unit_peaks.cmake") targets) and unit_peaks.txt ($(grep -vc '^#' "$top/cmake/unit_peaks.txt") units)"
fi

if [ "$run_tests" = 1 ] && [ "$ci" = 0 ]; then
  echo
  CI=true OW_REQUIRE_PEERS=1 OW_JOBS=$jobs timed test scripts/test
  grep -E 'tests passed|tests failed|^scripts/test: ' "$work/test.log" | sed 's/^/  /'
fi

echo
# Every unit's figures of the whole build stay in the folder (--keep) for a closer look.
cp "$OW_UNIT_LOG" "$work/units-build.log"
: > "$OW_UNIT_LOG"
touch "$touch_cpp"
timed "touch $(basename "$touch_cpp")" cmake --build build -j "$jobs" --target "$touch_target"
if [ "$headers" = 1 ]; then
  for h in src/core/tool/tool_context.hpp src/core/event/daemon_event.hpp; do
    touch "$h"
    timed "touch $(basename "$h")" cmake --build build -j "$jobs" --target "$touch_target"
  done
fi
if [ "$keep" = 1 ]; then echo "kept $work"; fi
