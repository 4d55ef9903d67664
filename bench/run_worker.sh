#!/usr/bin/env bash
# Queue benchmark: `qelpush worker` (1, 2 and 4 of them on one Redis, one
# stream; 1 and 4 on a Redis Cluster of 3 masters, 4 shards) against the delivery benchmark's nginx, on loopback and through
# the 50 ms relay, beside the plug-in alone (`qelpush send --count`) in the
# same run, so the queue's cost per message shows. A worker row: the workers
# wait on an empty stream, `qelpush enqueue` adds N requests, the clock
# stops at the N-th result entry. CPU is the sum of the workers' (or of
# qelpush send's) user and system time per message; MiB the largest peak
# resident size of one process. Redis runs without persistence here. Each
# figure is the median of three runs.
#   bench/run_worker.sh [--count N] [--wan-count N] [--services "apns fcm"] [--in-flight N] [--only-cluster]
set -euo pipefail
cd "$(dirname "$0")/.."
count=60000
wan_count=60000
services="apns fcm"
in_flight=2000
single_rows="1 2 4 default"
while [ $# -gt 0 ]; do
  case "$1" in
    --count) count=$2; shift 2 ;;
    --wan-count) wan_count=$2; shift 2 ;;
    --services) services=$2; shift 2 ;;
    --in-flight) in_flight=$2; shift 2 ;;
    --only-cluster) single_rows=""; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh
# shellcheck source=bench/packages.sh
source bench/packages.sh
bench_packages nginx-light
cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DQELPUSH_TESTS=OFF -DQELPUSH_BENCH=ON >/dev/null
cmake --build build-rel -j6 --target qelpush QelPushServer >/dev/null
# QELPUSH_BIN: another build of qelpush (one kept from before a change), in the same sitting.
q=${QELPUSH_BIN:-build-rel/qelpush}

# shellcheck source=bench/servers.sh
source bench/servers.sh
# servers.sh takes port to port + 4.
# shellcheck source=bench/redis.sh
source bench/redis.sh
start_redis "$((port + 5))"

# The cluster rows' Redis: 3 masters, no replicas, no persistence.
cports=($((port + 6)) $((port + 7)) $((port + 8)))
for i in 0 1 2; do
  mkdir -p "$dir/cluster-$i"
  redis-server --port "${cports[$i]}" --cluster-port $((port + 9 + i)) --bind 127.0.0.1 --dir "$dir/cluster-$i" \
    --cluster-enabled yes --cluster-config-file nodes.conf --save '' --appendonly no \
    --logfile "$dir/cluster-$i/redis.log" &
  pids+=($!)
done
for p in "${cports[@]}"; do
  for _ in $(seq 100); do [ "$(redis-cli -p "$p" ping 2>/dev/null)" = PONG ] && break; sleep 0.05; done
done
redis-cli --cluster create "${cports[@]/#/127.0.0.1:}" --cluster-replicas 0 --cluster-yes >/dev/null
for _ in $(seq 200); do
  redis-cli -p "${cports[0]}" cluster info | grep -q cluster_state:ok && break
  sleep 0.05
done
C=(redis-cli -c -p "${cports[0]}")

cat > "$dir/push.json" <<JSON
{"apns":{"team_id":"TEAM123456","key_id":"KEYID12345","key_file":"$dir/apns.p8","topic":"com.example.app"},
 "fcm":{"server_key":"bench"},
 "huawei":{"app_id":"100","app_secret":"s"}}
JSON
requests() {  # service n: one request per line
  awk -v svc="$1" -v n="$2" 'BEGIN { for (i = 0; i < n; i++)
    printf "{\"service\":\"%s\",\"token\":\"a1b2c3d4%08x\",\"body\":\"hello\",\"id\":%d}\n", svc, i, i }'
}
cpu_ms() {  # pid: user + system milliseconds so far
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) * 1000 / hz }' "/proc/$1/stat"
}
peak_mib() { awk '/^VmHWM/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }

alone() {  # service url n: "rate cpu-ms rss-mib" of qelpush send
  local args
  case "$1" in
    apns) args="--team-id TEAM123456 --key-id KEYID12345 --key-file $dir/apns.p8 --topic com.example.app" ;;
    fcm) args="--server-key bench" ;;
    huawei) args="--app-id 100 --app-secret s" ;;
  esac
  # shellcheck disable=SC2086
  "$q" send "$1" $args --endpoint "$1=$2" --endpoint "huawei-oauth=$2" --endpoint "huawei-push=$2" \
    --cacert "$dir/ca.pem" --token a1b2c3d4e5f60718 --body hello --count "$3" --timeout 300 --json |
    node -e 'let d="";process.stdin.on("data",c=>d+=c).on("end",()=>{const s=JSON.parse(d).summary;
      console.log([s.messages_per_second.toFixed(0), s.cpu_ms_per_message.toFixed(3), (s.peak_rss_kb/1024).toFixed(0)].join(" "))})'
}

stop_workers() {  # n t0 t1 pid...: prints "rate cpu-ms rss-mib" of those workers, then stops them
  local n=$1 t0=$2 t1=$3 i cpu=0 rss=0
  shift 3
  for i in "$@"; do
    cpu=$(echo "$cpu + $(cpu_ms "$i")" | bc)
    rss=$(( $(peak_mib "$i") > rss ? $(peak_mib "$i") : rss ))
  done
  kill -TERM "$@"
  wait "$@" 2>/dev/null || true
  awk -v n="$n" -v t0="$t0" -v t1="$t1" -v cpu="$cpu" -v rss="$rss" \
    'BEGIN { printf "%.0f %.3f %d\n", n / (t1 - t0), cpu / n, rss }'
}

workers() {  # service url n count [in-flight]: "rate cpu-ms rss-mib" of that many workers
  local svc=$1 url=$2 n=$3 w=$4 flight=${5:-$in_flight} i wp=() t0 t1 bad
  "${R[@]}" FLUSHALL >/dev/null
  requests "$svc" "$n" >"$dir/requests.jsonl"
  for i in $(seq "$w"); do
    "$q" worker --config "$dir/push.json" --redis "$redis" --consumer "bench-$i" --in-flight "$flight" \
      --endpoint "apns=$url" --endpoint "fcm=$url" --endpoint "huawei-oauth=$url" --endpoint "huawei-push=$url" \
      --cacert "$dir/ca.pem" >"$dir/worker-$i.log" 2>&1 &
    wp+=($!)
  done
  # Ready: each has made the group and waits on the stream.
  for _ in $(seq 100); do
    [ "$("${R[@]}" XINFO GROUPS qelpush:send 2>/dev/null | grep -c .)" -gt 0 ] &&
      [ "$("${R[@]}" XINFO CONSUMERS qelpush:send qelpush 2>/dev/null | grep -c '^bench-')" -ge "$w" ] && break
    sleep 0.05
  done
  t0=$(date +%s.%N)
  "$q" enqueue --redis "$redis" <"$dir/requests.jsonl" >/dev/null 2>&1
  until [ "$("${R[@]}" XLEN qelpush:results)" -ge "$n" ]; do sleep 0.02; done
  t1=$(date +%s.%N)
  stop_workers "$n" "$t0" "$t1" "${wp[@]}"
  bad=$("${R[@]}" XRANGE qelpush:results - + | grep -c -x 'rejected\|failed\|invalid_request\|invalid_token' || true)
  [ "$bad" = 0 ] || echo "warning: $bad results were not delivered" >&2
}

cluster_workers() {  # service url n count [in-flight]: the same with 4 shards on the cluster
  local svc=$1 url=$2 n=$3 w=$4 flight=${5:-$in_flight} i k wp=() t0 t1 got
  for p in "${cports[@]}"; do redis-cli -p "$p" FLUSHALL >/dev/null; done
  requests "$svc" "$n" >"$dir/requests.jsonl"
  for i in $(seq "$w"); do
    "$q" worker --config "$dir/push.json" --cluster --redis "redis://127.0.0.1:${cports[0]}" --shards 4 \
      --consumer "bench-$i" --in-flight "$flight" \
      --endpoint "apns=$url" --endpoint "fcm=$url" --endpoint "huawei-oauth=$url" --endpoint "huawei-push=$url" \
      --cacert "$dir/ca.pem" >"$dir/worker-$i.log" 2>&1 &
    wp+=($!)
  done
  for _ in $(seq 100); do
    got=0
    for k in 0 1 2 3; do
      [ "$("${C[@]}" XINFO CONSUMERS "qelpush:{$k}:send" qelpush 2>/dev/null | grep -c '^bench-')" -ge "$w" ] &&
        got=$((got + 1))
    done
    [ "$got" = 4 ] && break
    sleep 0.05
  done
  t0=$(date +%s.%N)
  "$q" enqueue --redis "redis://127.0.0.1:${cports[0]}" --shards 4 <"$dir/requests.jsonl" >/dev/null 2>&1
  results() { local k s=0; for k in 0 1 2 3; do s=$((s + $("${C[@]}" XLEN "qelpush:{$k}:results"))); done; echo $s; }
  until [ "$(results)" -ge "$n" ]; do sleep 0.02; done
  t1=$(date +%s.%N)
  stop_workers "$n" "$t0" "$t1" "${wp[@]}"
  local bad=0
  for k in 0 1 2 3; do
    bad=$((bad + $("${C[@]}" XRANGE "qelpush:{$k}:results" - + | grep -c -x 'rejected\|failed\|invalid_request\|invalid_token' || true)))
  done
  [ "$bad" = 0 ] || echo "warning: $bad results were not delivered" >&2
}

median3() {  # command...: the run with the median rate of three
  { "$@"; "$@"; "$@"; } | sort -n -k1,1 | sed -n 2p
}

fmt='%-34s | %8s %7s %5s %6s | %8s %7s %5s %6s\n'
printf "$fmt" "" "loopback" "" "" "" "50 ms" "" "" ""
printf "$fmt" "run" "msg/s" "CPU ms" "MiB" "share" "msg/s" "CPU ms" "MiB" "share"
for svc in $services; do
  read -r lr lc lm < <(median3 alone "$svc" "$base" "$count")
  read -r wr wc wm < <(median3 alone "$svc" "$wan" "$wan_count")
  printf "$fmt" "$svc: plug-in alone (send)" "$lr" "$lc" "$lm" "100%" "$wr" "$wc" "$wm" "100%"
  for w in $single_rows; do
    label="$svc: $w workers via Redis"
    flight=$in_flight
    [ "$w" = 1 ] && label="$svc: 1 worker via Redis"
    # The worker's own default: 1000 in flight, so 20,000/s at most at 50 ms.
    [ "$w" = default ] && w=1 flight=1000 label="$svc: 1 worker, --in-flight 1000"
    read -r a b c < <(median3 workers "$svc" "$base" "$count" "$w" "$flight")
    read -r d e f < <(median3 workers "$svc" "$wan" "$wan_count" "$w" "$flight")
    printf "$fmt" "$label" "$a" "$b" "$c" "$((a * 100 / lr))%" "$d" "$e" "$f" "$((d * 100 / wr))%"
  done
  for w in 1 4; do
    label="$svc: cluster, 4 shards, $w workers"
    [ "$w" = 1 ] && label="$svc: cluster, 4 shards, 1 worker"
    read -r a b c < <(median3 cluster_workers "$svc" "$base" "$count" "$w")
    read -r d e f < <(median3 cluster_workers "$svc" "$wan" "$wan_count" "$w")
    printf "$fmt" "$label" "$a" "$b" "$c" "$((a * 100 / lr))%" "$d" "$e" "$f" "$((d * 100 / wr))%"
  done
done
echo "(workers: --in-flight $in_flight each unless named; cluster: 3 masters, no replicas, 4 shards;" \
  "$count messages on loopback, $wan_count at 50 ms; $(nproc) cores)"
