#!/usr/bin/env bash
# The speed figures of the binary users run, in one run, as a table: a scripted exec with the
# offline example configuration, one prompt against a local Responses mock (requests, bytes sent
# and what each request holds), start to first request, `--version` and `--help`, and an idle
# daemon after `new --no-attach` (resident size, threads, wake-ups per second); then the size of
# build/ and of the binary, and the machine's load (`uptime`) before and after, since every wall
# time depends on it.
#
#   bench/speed.sh [BINARY...]          # default build/ostrawind as scripts/build makes it
#   bench/speed.sh --build [BINARY...]  # and a clean build from a fresh clone with an empty
#                                       # compiler cache first (bench/build_time.sh)
#
# Several binaries are measured side by side, a column each, their launches taking turns: the
# way to compare a before and an after on a busy machine. Put them in place the same way (each
# one copied with `cp` to one folder): how a file entered the page cache changes its resident
# size (docs/HACKING.md, Benchmarks).
#
# Environment: RUNS (launches per row, default 15), IDLE_SECONDS (the idle daemon's window,
# default 10). Needs python3; GNU time for peak RSS and strace for the traced counts (each row
# says so when one is missing).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=0
if [ "${1:-}" = --build ]; then build=1 && shift; fi
if [ $# = 0 ]; then set -- "$top/build/ostrawind"; fi

if [ "$build" = 1 ]; then
  echo "uptime: $(uptime)"
  OW_FRESH_CCACHE=1 "$top/bench/build_time.sh"
  echo
fi
for binary in "$@"; do
  if [ ! -x "$binary" ]; then
    echo "no executable at $binary (scripts/build --target ostrawind first)" >&2
    exit 1
  fi
done
echo "uptime: $(uptime)"
python3 "$top/bench/speed.py" "$top" "$@"
echo "uptime: $(uptime)"
for binary in "$@"; do
  echo "$binary: $(stat -c %s "$binary" | awk '{ printf "%.1f MB", $1 / 1e6 }')" \
    "($(size -A "$binary" | awk '/^\.debug/ { d += $2 } END { printf "%.1f MB of it debug information", d / 1e6 }'))"
done
if [ -d "$top/build" ]; then
  echo "build/ holds $(du -sb "$top/build" | awk '{ printf "%.1f GB", $1 / 1e9 }')" \
    "($(find "$top/build" -name '*_test' -type f -executable | wc -l) test binaries in it)"
fi
