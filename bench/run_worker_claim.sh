#!/usr/bin/env bash
# Claim benchmark: the CPU one `qelpush worker` spends to take over N
# entries that a dead consumer left pending (XAUTOCLAIM, then the delivery),
# beside the same N read fresh from the stream, in the same run, against the
# delivery benchmark's nginx on loopback. A row: the worker's user and system
# time from its start to the N-th result entry, and the wall time from the
# moment the entries were there for it. Redis runs without persistence. Each
# figure is the median of three runs.
#   bench/run_worker_claim.sh [--qelpush PATH] [--count N] [--in-flight N]
set -euo pipefail
cd "$(dirname "$0")/.."
q=
count=100000
in_flight=100000  # the most a worker takes: every entry claimed is looked up among as many held
while [ $# -gt 0 ]; do
  case "$1" in
    --qelpush) q=$2; shift 2 ;;
    --count) count=$2; shift 2 ;;
    --in-flight) in_flight=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$q" ]; then
  bash scripts/install-deps.sh
  # shellcheck source=bench/packages.sh
  source bench/packages.sh
  bench_packages nginx-light
  cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DQELPUSH_TESTS=OFF >/dev/null
  cmake --build build-rel -j"$(nproc)" --target qelpush QelPushServer >/dev/null
  q=build-rel/qelpush
fi

# shellcheck source=bench/servers.sh
source bench/servers.sh
# shellcheck source=bench/redis.sh
source bench/redis.sh
start_redis "$((port + 5))"

cat > "$dir/push.json" <<JSON
{"apns":{"team_id":"TEAM123456","key_id":"KEYID12345","key_file":"$dir/apns.p8","topic":"com.example.app"}}
JSON
awk -v n="$count" 'BEGIN { for (i = 0; i < n; i++)
  printf "{\"service\":\"apns\",\"token\":\"a1b2c3d4%08x\",\"body\":\"hello\",\"id\":%d}\n", i, i }' >"$dir/requests.jsonl"
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) * 1000 / hz }' "/proc/$1/stat"; }

start_worker() {  # $w: its pid
  "$q" worker --config "$dir/push.json" --redis "$redis" --consumer bench --in-flight "$in_flight" --claim-idle 1 \
    --endpoint "apns=$base" --cacert "$dir/ca.pem" >"$dir/worker.log" 2>&1 &
  w=$!
}
finish() {  # t0: prints "cpu-s wall-s" once the results are in, then stops the worker
  local t0=$1 t1 cpu
  until [ "$("${R[@]}" XLEN qelpush:results)" -ge "$count" ]; do sleep 0.05; done
  t1=$(date +%s.%N)
  cpu=$(cpu_ms "$w")
  kill -TERM "$w"
  wait "$w" 2>/dev/null || true
  awk -v cpu="$cpu" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.2f %.2f\n", cpu / 1000, t1 - t0 }'
}

fresh() {  # the worker waits on an empty stream; the entries are added
  "${R[@]}" FLUSHALL >/dev/null
  start_worker
  for _ in $(seq 100); do
    [ "$("${R[@]}" XINFO CONSUMERS qelpush:send qelpush 2>/dev/null | grep -c '^bench')" -gt 0 ] && break
    sleep 0.05
  done
  local t0
  t0=$(date +%s.%N)
  "$q" enqueue --redis "$redis" <"$dir/requests.jsonl" >/dev/null 2>&1
  finish "$t0"
}

claimed() {  # a consumer that died read them all; the worker starts once they look idle
  "${R[@]}" FLUSHALL >/dev/null
  "$q" enqueue --redis "$redis" <"$dir/requests.jsonl" >/dev/null 2>&1
  "${R[@]}" XGROUP CREATE qelpush:send qelpush 0 >/dev/null
  "${R[@]}" XREADGROUP GROUP qelpush dead COUNT "$count" STREAMS qelpush:send '>' >/dev/null
  sleep 1.2
  local t0
  t0=$(date +%s.%N)
  start_worker
  finish "$t0"
  local dead
  dead=$("${R[@]}" XPENDING qelpush:send qelpush - + 1 dead | grep -c . || true)
  [ "$dead" = 0 ] || echo "warning: the dead consumer still holds entries" >&2
}

median3() {  # command...: the run with the median CPU of three
  { "$@"; "$@"; "$@"; } | sort -n -k1,1 | sed -n 2p
}

fmt='%-40s | %7s %7s\n'
printf "$fmt" "run ($count entries, --in-flight $in_flight)" "CPU s" "wall s"
read -r c t < <(median3 fresh)
printf "$fmt" "read fresh (XREADGROUP)" "$c" "$t"
read -r c t < <(median3 claimed)
printf "$fmt" "a dead consumer's, claimed (XAUTOCLAIM)" "$c" "$t"
echo "(nginx on loopback, apns; $(nproc) cores)"
