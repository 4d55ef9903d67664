#!/usr/bin/env bash
# Memory benchmark: the peak resident size of one `qelpush worker` that
# starts on four waiting 40 MB entries (each refused as too large, never
# sent) beside the same worker idle on an empty stream, in the same run. Each figure is
# the median of three runs; Redis runs without persistence.
#   bench/run_worker_large.sh [--qelpush PATH] [--size MB] [--count N]
set -euo pipefail
cd "$(dirname "$0")/.."
q=
size=40
count=4
while [ $# -gt 0 ]; do
  case "$1" in
    --qelpush) q=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --count) count=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$q" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DQELPUSH_TESTS=OFF >/dev/null
  cmake --build build-rel -j"$(nproc)" --target qelpush QelPushServer >/dev/null
  q=build-rel/qelpush
fi

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
# shellcheck source=bench/redis.sh
source bench/redis.sh
start_redis "$((20000 + RANDOM % 20000))"
echo '{"fcm":{"server_key":"bench"}}' >"$dir/push.json"
# One msg of that many MB: a JSON object that is too large, not a bad one.
head -c $((size * 1000 * 1000 - 40)) /dev/zero | tr '\0' x |
  awk '{ printf "{\"service\":\"fcm\",\"token\":\"t\",\"body\":\"%s\"}", $0 }' >"$dir/msg"
peak_mib() { awk '/^VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }

start() {  # a worker in the background; $w its pid
  "$q" worker --config "$dir/push.json" --redis "redis://127.0.0.1:$rport/0" --consumer bench \
    --endpoint fcm=https://127.0.0.1:9 >"$dir/worker.log" 2>&1 &
  w=$!
}
stop() { kill -TERM "$w"; wait "$w" 2>/dev/null || true; }

run() {  # "idle-MiB large-MiB" of one worker: idle, then with the entries waiting when it starts
  local idle
  "${R[@]}" FLUSHALL >/dev/null
  start
  for _ in $(seq 100); do
    [ "$("${R[@]}" XINFO CONSUMERS qelpush:send qelpush 2>/dev/null | grep -c '^bench')" -gt 0 ] && break
    sleep 0.05
  done
  sleep 0.5
  idle=$(peak_mib "$w")
  stop
  for _ in $(seq "$count"); do "${R[@]}" -x XADD qelpush:send '*' msg <"$dir/msg" >/dev/null; done
  start
  for _ in $(seq 600); do [ "$("${R[@]}" XLEN qelpush:results)" -ge "$count" ] && break; sleep 0.05; done
  [ "$("${R[@]}" XLEN qelpush:results)" -ge "$count" ] || echo "warning: fewer than $count results" >&2
  echo "$idle $(peak_mib "$w")"
  stop
}
median3() { { "$@"; "$@"; "$@"; } | sort -n -k2,2 | sed -n 2p; }

read -r idle large < <(median3 run)
fmt='%-40s | %9s\n'
printf "$fmt" "run" "peak MiB"
printf "$fmt" "worker idle" "$idle"
printf "$fmt" "worker after $count entries of $size MB" "$large"
