#!/usr/bin/env bash
# The host's call: ns per PushServer_SendMsg and per message of
# PushServer_SendAppMsgBatch (batches of 100), the plug-in's pool busy
# (bench/bench_host_call.cpp), against the delivery benchmark's nginx on
# loopback; each figure the median of three runs, with the heap allocations
# per message of that run.
#   bench/run_host_call.sh [--bursts N] [--one-core] [--perf FILE [--perf-mode single|batch]]
# --one-core runs the host, the workers and the engine on one CPU (taskset):
# no memory moves between cores' caches, so the difference to the usual run
# is what the handing of blocks, contexts and tasks between threads costs.
# --perf records one mode (the batch unless --perf-mode says) with perf
# into FILE (one run; with --one-core on that CPU).
set -euo pipefail
cd "$(dirname "$0")/.."
bursts=100
perf_out=""
perf_mode=batch
pin=()
while [ $# -gt 0 ]; do
  case "$1" in
    --bursts) bursts=$2; shift 2 ;;
    --perf) perf_out=$2; shift 2 ;;
    --perf-mode) perf_mode=$2; shift 2 ;;
    --one-core) pin=(taskset -c "$(( $(nproc) - 1 ))"); shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
bash scripts/install-deps.sh
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
# shellcheck source=bench/packages.sh
source bench/packages.sh
bench_packages nginx-light
cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DQELPUSH_TESTS=OFF -DQELPUSH_BENCH=ON >/dev/null
cmake --build build-rel -j"$jobs" --target bench_host_call >/dev/null
# shellcheck source=bench/servers.sh
source bench/servers.sh
run() { "${pin[@]}" build-rel/bench/bench_host_call --url "$base" --ca "$dir/ca.pem" --key "$dir/apns.p8" --bursts "$bursts" "$@"; }
if [ -n "$perf_out" ]; then
  bench_packages linux-perf
  perf record -F 10000 --call-graph "${PERF_CALL_GRAPH:-fp}" -o "$perf_out" -- "${pin[@]}" build-rel/bench/bench_host_call --url "$base" --ca "$dir/ca.pem" \
    --key "$dir/apns.p8" --bursts "$bursts" --mode "$perf_mode"
  exit 0
fi
# field of a JSON line
field() { node -e 'let d="";process.stdin.on("data",c=>d+=c).on("end",()=>console.log(JSON.parse(d)[process.argv[1]]))' "$1"; }
for mode in single batch; do
  runs=$(for _ in 1 2 3; do run --mode "$mode"; done)
  median=$(echo "$runs" | while read -r line; do echo "$(echo "$line" | field "${mode}_ns") $line"; done |
           sort -n -k1,1 | sed -n 2p | cut -d' ' -f2-)
  ns=$(echo "$median" | field "${mode}_ns")
  allocs=$(echo "$median" | field "${mode}_allocs")
  refused=$(echo "$median" | field "${mode}_refused")
  label=$([ "$mode" = single ] && echo "PushServer_SendMsg" || echo "PushServer_SendAppMsgBatch, 100 a call")
  printf '%-40s | %7.3f us/msg | %5s allocs/msg | %s refused\n' "$label" "$(awk -v n="$ns" 'BEGIN{print n/1000}')" "$allocs" "$refused"
done
