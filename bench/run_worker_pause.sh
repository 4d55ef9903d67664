#!/usr/bin/env bash
# Pause scenario: worker a (--in-flight 50) holds 50 of 300 requests, their
# APNs answers held back 4 s by the fakes, when it is stopped (SIGSTOP) for
# 9 s with --claim-idle 3; worker b delivers the rest and claims a's 50.
# Then a continues. Prints how many requests have no, one, and two or more
# result entries, and a's qelpush_worker_taken_over_total.
#   bench/run_worker_pause.sh [--qelpush PATH]
set -euo pipefail
cd "$(dirname "$0")/.."
q=build/qelpush
while [ $# -gt 0 ]; do
  case "$1" in
    --qelpush) q=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null; kill "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

mkfifo "$dir/fakes.in"
node tools/fakes/fake_push_services.js --dir "$dir" --max-seconds 300 <"$dir/fakes.in" >"$dir/fakes.out" &
pids+=($!)
exec 3>"$dir/fakes.in"
for _ in $(seq 100); do [ -s "$dir/fakes.out" ] && break; sleep 0.05; done
field() { node -e 'const j=JSON.parse(require("fs").readFileSync(process.argv[1],"utf8").split("\n")[0]);
  console.log(process.argv[2].split(".").reduce((o,k)=>o[k],j))' "$dir/fakes.out" "$1"; }
control=$(field control)
apns="https://127.0.0.1:$(field services.apns)"
ca=$(field ca)
curl -s -X POST "http://127.0.0.1:$control/script" -d "{\"service\":\"apns\",\"replies\":[$(
  printf '{"delayMs":4000},%.0s' $(seq 49)){\"delayMs\":4000}],\"default\":{}}" >/dev/null

# shellcheck source=bench/redis.sh
source bench/redis.sh
start_redis "$((20000 + RANDOM % 12000))"
printf '{"apns":{"team_id":"TEAM123456","key_id":"KEYID12345","key_file":"%s","topic":"com.example.app"}}' \
  "$(field keys.apns)" >"$dir/push.json"
mport=$((rport + 1))
worker() {  # consumer more...
  local c=$1
  shift
  "$q" worker --config "$dir/push.json" --redis "$redis" --consumer "$c" --claim-idle 3 \
    --endpoint "apns=$apns" --cacert "$ca" "$@" >"$dir/worker-$c.log" 2>&1 &
  pids+=($!)
}
worker a --in-flight 50 --metrics "127.0.0.1:$mport"
a=$!
awk 'BEGIN { for (i = 0; i < 300; i++) printf "{\"service\":\"apns\",\"token\":\"a1b2c3d4%08x\",\"id\":%d}\n", i, i }' |
  "$q" enqueue --redis "$redis" >/dev/null 2>&1
# a has sent its 50: the fakes hold their answers.
until [ "$(curl -s "http://127.0.0.1:$control/requests?service=apns" | node -e \
  'let d="";process.stdin.on("data",c=>d+=c).on("end",()=>console.log(JSON.parse(d).length))')" -ge 50 ]; do
  sleep 0.05
done
kill -STOP "$a"
worker b
sleep 9
kill -CONT "$a"
sleep 6
taken=$(curl -s "http://127.0.0.1:$mport/metrics" | awk '$1 == "qelpush_worker_taken_over_total" { print $2 }')
"${R[@]}" XRANGE qelpush:results - + | awk 'prev == "entry" { n[$0]++ } { prev = $0 }
  END { for (e in n) c[n[e] >= 2 ? 2 : 1]++; printf "requests with one result: %d, with two or more: %d, ", c[1], c[2] }'
echo "none: $((300 - $("${R[@]}" XRANGE qelpush:results - + | awk 'prev == "entry" { n[$0]++ } { prev = $0 } END { print length(n) }'))), a's taken_over: ${taken:-absent}"
