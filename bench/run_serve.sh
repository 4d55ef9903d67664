#!/usr/bin/env bash
# The HTTP API: `qelpush serve` under 100 concurrent clients (HTTP/1.1
# keep-alive, bench_serve_client; serve offers no HTTP/2), each request 100
# APNs messages with wait=true, to the accept-all nginx through the relay
# that adds 50 ms to every round trip (bench/servers.sh); beside it
# `qelpush send --count` of as many messages to the same relay in the same
# run. Messages/s, p50 and p99 of a request, serve's peak RSS; medians of
# three runs (a fresh serve each).
#   bench/run_serve.sh [--clients 100] [--per-request 100] [--requests 600]
set -euo pipefail
cd "$(dirname "$0")/.."
clients=100
per=100
requests=600
while [ $# -gt 0 ]; do
  case "$1" in
    --clients) clients=$2; shift 2 ;;
    --per-request) per=$2; shift 2 ;;
    --requests) requests=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
count=$((per * requests))

bash scripts/install-deps.sh
# The machine may be shared: at most 8 build jobs (JOBS=N for fewer).
jobs=${JOBS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}
# shellcheck source=bench/packages.sh
source bench/packages.sh
bench_packages nginx-light
cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DQELPUSH_TESTS=OFF -DQELPUSH_BENCH=ON >/dev/null
cmake --build build-rel -j"$jobs" --target qelpush QelPushServer bench_serve_client >/dev/null
# shellcheck source=bench/servers.sh
source bench/servers.sh

rm -f "$dir/api.key"
keys=$(build-rel/qelpush api-key new --out "$dir/api.key" 2>/dev/null)
key=$(cat "$dir/api.key")
digest=$(echo "$keys" | sed -n 's/.*"\(sha256:[0-9a-f]*\)".*/\1/p')
printf '{"apns":{"team_id":"TEAM123456","key_id":"KEYID12345","key_file":"%s","topic":"com.example.app"},"api_keys":["%s"]}\n' \
  "$dir/apns.p8" "$digest" > "$dir/serve.json"
serve_port=$((port + 7))

serve_run() {  # "msg/s p50 p99 MiB" of one run against a fresh serve
  build-rel/qelpush serve --config "$dir/serve.json" --listen "127.0.0.1:$serve_port" --endpoint "apns=$wan" \
    --cacert "$dir/ca.pem" --retries 0 2>"$dir/serve.log" &
  local pid=$! out rss
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$serve_port/v1/health" >/dev/null && break; sleep 0.1; done
  out=$(build-rel/bench/bench_serve_client "http://127.0.0.1:$serve_port/v1/apps/default/messages" "$key" \
    "$clients" "$per" "$requests") || { echo "the client saw failures: $out" >&2; }
  rss=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
  kill -TERM "$pid"
  wait "$pid" || true
  echo "$out" | node -e 'let d="";process.stdin.on("data",c=>d+=c).on("end",()=>{const s=JSON.parse(d);
    console.log([s.messages_per_second, s.p50_ms, s.p99_ms].join(" ")+" "+(process.argv[1]/1024).toFixed(0))})' "$rss"
}
send_run() {  # "msg/s - - MiB" of `qelpush send --count`
  build-rel/qelpush send apns --team-id TEAM123456 --key-id KEYID12345 --key-file "$dir/apns.p8" \
    --topic com.example.app --endpoint "apns=$wan" --cacert "$dir/ca.pem" --token a1b2c3d4e5f60718 --body hello \
    --count "$count" --timeout 300 --retries 0 --json | node -e 'let d="";process.stdin.on("data",c=>d+=c).on("end",()=>{
    const s=JSON.parse(d).summary; console.log(s.messages_per_second.toFixed(0)+" - - "+(s.peak_rss_kb/1024).toFixed(0))})'
}
median3() { { "$@"; "$@"; "$@"; } | sort -n -k1,1 | sed -n 2p; }

fmt='%-44s | %8s %8s %8s %6s\n'
printf "$fmt" "run ($count APNs messages, 50 ms)" "msg/s" "p50 ms" "p99 ms" "MiB"
# shellcheck disable=SC2046
printf "$fmt" "qelpush send --count $count" $(median3 send_run)
# shellcheck disable=SC2046
printf "$fmt" "qelpush serve, $clients clients x $per/request" $(median3 serve_run)
