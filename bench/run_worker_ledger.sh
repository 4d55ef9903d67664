#!/usr/bin/env bash
# Dead-token ledger benchmark: one `qelpush worker` against the delivery
# benchmark's nginx on loopback, N requests (one token each), with the
# ledger empty, and with 10% of the requests' tokens in it (answered
# invalid_token from the ledger, never sent); with --baseline, the same
# requests through another build's qelpush (no ledger) beside them. The clock
# stops at the N-th result. "sent" is the plug-in's accepted messages
# (qelpush_messages_accepted_total), "ledger" the tokens answered from it
# (qelpush_worker_known_invalid_total); CPU the worker's user and system time
# per request, "Redis ms" redis-server's. Each figure is the median of three runs, the rows taking turns.
#   bench/run_worker_ledger.sh [--count N] [--service apns|fcm] [--in-flight N] [--baseline PATH]
set -euo pipefail
cd "$(dirname "$0")/.."
count=60000
svc=apns
in_flight=2000
baseline=""
while [ $# -gt 0 ]; do
  case "$1" in
    --count) count=$2; shift 2 ;;
    --service) svc=$2; shift 2 ;;
    --in-flight) in_flight=$2; shift 2 ;;
    --baseline) baseline=$(realpath "$2"); shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh
# shellcheck source=bench/packages.sh
source bench/packages.sh
bench_packages nginx-light
cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DQELPUSH_TESTS=OFF -DQELPUSH_BENCH=ON >/dev/null
cmake --build build-rel -j"$(nproc)" --target qelpush QelPushServer >/dev/null
q=build-rel/qelpush

# shellcheck source=bench/servers.sh
source bench/servers.sh
# shellcheck source=bench/redis.sh
source bench/redis.sh
start_redis "$((port + 5))"
rpid=${pids[-1]}
mport=$((port + 6))

cat > "$dir/push.json" <<JSON
{"apns":{"team_id":"TEAM123456","key_id":"KEYID12345","key_file":"$dir/apns.p8","topic":"com.example.app"},
 "fcm":{"server_key":"bench"}}
JSON
awk -v svc="$svc" -v n="$count" 'BEGIN { for (i = 0; i < n; i++)
  printf "{\"service\":\"%s\",\"token\":\"a1b2c3d4%08x\",\"body\":\"hello\",\"id\":%d}\n", svc, i, i }' \
  >"$dir/requests.jsonl"
# Every tenth request's token, as a worker records it.
now=$(date +%s%3N)
awk -v svc="$svc" -v n="$count" -v now="$now" 'BEGIN { for (i = 0; i < n; i += 10)
  printf "HSET qelpush:tokens:dead:default:%s a1b2c3d4%08x %c{\"since\":%.0f,\"reason\":\"Unregistered\",\"at\":%.0f}%c\n",
    svc, i, 39, now - 86400000, now, 39 }' >"$dir/ledger.txt"
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) * 1000 / hz }' "/proc/$1/stat"; }

run() {  # qelpush-binary ledger(0|1): "rate cpu-ms sent known redis-cpu-ms"
  local bin=$1 seeded=$2 wp t0 t1 cpu sent known r0 r1
  "${R[@]}" FLUSHALL >/dev/null
  [ "$seeded" = 1 ] && "${R[@]}" <"$dir/ledger.txt" >/dev/null
  "$bin" worker --config "$dir/push.json" --redis "$redis" --consumer bench --in-flight "$in_flight" \
    --metrics "127.0.0.1:$mport" --endpoint "apns=$base" --endpoint "fcm=$base" --cacert "$dir/ca.pem" \
    >"$dir/worker.log" 2>&1 &
  wp=$!
  for _ in $(seq 100); do
    [ "$("${R[@]}" XINFO CONSUMERS qelpush:send qelpush 2>/dev/null | grep -c '^bench')" -ge 1 ] && break
    sleep 0.05
  done
  t0=$(date +%s.%N)
  r0=$(cpu_ms "$rpid")
  "$bin" enqueue --redis "$redis" <"$dir/requests.jsonl" >/dev/null 2>&1
  until [ "$("${R[@]}" XLEN qelpush:results)" -ge "$count" ]; do sleep 0.02; done
  t1=$(date +%s.%N)
  cpu=$(cpu_ms "$wp")
  r1=$(cpu_ms "$rpid")
  local m
  m=$(curl -s "http://127.0.0.1:$mport/metrics")
  sent=$(echo "$m" | awk -v s="$svc" '$1 == "qelpush_messages_accepted_total{app=\"default\",service=\"" s "\"}" { print $2 }')
  known=$(echo "$m" | awk '$1 == "qelpush_worker_known_invalid_total" { print $2 }')
  kill -TERM "$wp"
  wait "$wp" 2>/dev/null || true
  awk -v n="$count" -v t0="$t0" -v t1="$t1" -v cpu="$cpu" -v sent="${sent:-?}" -v known="${known:--}" \
    -v rcpu="$(echo "$r1 - $r0" | bc)" 'BEGIN { printf "%.0f %.3f %s %s %.3f\n", n / (t1 - t0), cpu / n, sent, known, rcpu / n }'
}

# Three rounds, each row once a round (the rows take turns, so that a
# machine busy for a while weighs on all of them); each row's median.
rows=()
[ -n "$baseline" ] && rows+=("baseline build (no ledger)|$baseline|0")
rows+=("ledger empty|$q|0" "10% of the tokens in the ledger|$q|1")
for round in 1 2 3; do
  for i in "${!rows[@]}"; do
    IFS='|' read -r _ bin seeded <<<"${rows[$i]}"
    run "$bin" "$seeded" >>"$dir/row-$i"
  done
done
fmt='%-40s | %8s %7s %8s %8s %8s\n'
printf "$fmt" "run ($svc, $count requests)" "msg/s" "CPU ms" "sent" "ledger" "Redis ms"
for i in "${!rows[@]}"; do
  IFS='|' read -r label _ _ <<<"${rows[$i]}"
  read -r a b c d e < <(sort -n -k1,1 "$dir/row-$i" | sed -n 2p)
  printf "$fmt" "$label" "$a" "$b" "$c" "$d" "$e"
done
echo "(one worker, --in-flight $in_flight; loopback nginx; $(nproc) cores; each row's runs: $(
  for i in "${!rows[@]}"; do cut -d' ' -f1 "$dir/row-$i" | paste -sd/; done | paste -sd' '))"
