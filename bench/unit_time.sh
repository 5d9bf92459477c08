#!/usr/bin/env bash
# Compiler launcher for build measurements: runs the compile and appends one line to
# $OW_UNIT_LOG: wall seconds, CPU seconds, peak memory in KiB and the object file.
# Set through -DOW_COMPILE_WRAPPER=.../bench/unit_time.sh (bench/build_time.sh does).
out=?
prev=
for a in "$@"; do
  if [ "$prev" = -o ]; then out=$a; fi
  prev=$a
done
t=$(mktemp)
/usr/bin/time -f '%e %U %S %M' -o "$t" "$@"
rc=$?
if [ -n "${OW_UNIT_LOG:-}" ] && [ -s "$t" ]; then
  read -r wall user sys kib < <(tail -n 1 "$t")
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  printf '%s %s %s %s\n' "$wall" "$cpu" "$kib" "$out" >> "$OW_UNIT_LOG"
fi
rm -f "$t"
exit $rc
