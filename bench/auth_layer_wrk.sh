#!/usr/bin/env bash
# wrk on GET /health: one trivial route bare and behind the bearer layer, then the daemon's whole
# route table with its health handler behind the bearer layer (Release tree):
#   bench/auth_layer_wrk.sh [build-release]
# Prints requests/s and the 99th percentile latency of each.
set -euo pipefail
tree=${1:-build-release}
server="$tree/bench/ow_auth_bench_server"
token=$(printf 'B%.0s' $(seq 1 32) | base64 -w0 | tr '+/' '-_' | tr -d '=')
for mode in bare layer table; do
  coproc SERVER { "$server" "$mode"; }
  read -r port <&"${SERVER[0]}"
  wrk -t2 -c32 -d10s --latency -H "Authorization: Bearer $token" "http://127.0.0.1:$port/health" >"/tmp/wrk-$mode.txt"
  exec {SERVER[1]}>&-
  wait "$SERVER_PID" || true
  rps=$(awk '/Requests\/sec/ {print $2}' "/tmp/wrk-$mode.txt")
  p99=$(awk '$1 == "99%" {print $2}' "/tmp/wrk-$mode.txt")
  non2xx=$(awk '/Non-2xx/ {print $4}' "/tmp/wrk-$mode.txt")
  echo "$mode: ${rps} requests/s, p99 ${p99}${non2xx:+, non-2xx $non2xx}"
done
