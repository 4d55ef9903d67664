#!/usr/bin/env bash
# Apps benchmark: `bench_apps` (a host of the plug-in's exports) against the
# delivery benchmark's nginx through the relay that adds 50 ms per round
# trip. Every added app has a P-256 key of its own (made before the clock
# starts), so each holds its own connections, as distinct customers would.
#   - APNs from one added app against the same load spread round-robin over
#     100 added apps, beside app 0 alone, with 60,000 messages (as the
#     delivery rows; 600 an app, so the 100 apps' 800 connections opening
#     weigh in) and 300,000 (the steady rate); the runs interleave (one of
#     each, three times), each figure the median of three;
#   - 1000 idle apps: resident size added per app, the 1000
#     PushServer_AddApp calls' total time, and then one message to each of
#     the first 100 apps at once (each opens its connection): the time until
#     all 100 reports arrived, at 50 ms and on loopback.
#   bench/run_apps.sh [--counts "N ..."] [--apps K] [--idle-apps N] [--first N]
set -euo pipefail
cd "$(dirname "$0")/.."
counts="60000 300000"
apps=100
idle_apps=1000
first=100
while [ $# -gt 0 ]; do
  case "$1" in
    --counts) counts=$2; shift 2 ;;
    --apps) apps=$2; shift 2 ;;
    --idle-apps) idle_apps=$2; shift 2 ;;
    --first) first=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
need=()
for p in nginx-light; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi
cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DQELPUSH_TESTS=OFF -DQELPUSH_BENCH=ON >/dev/null
cmake --build build-rel -j"$jobs" --target QelPushServer bench_apps >/dev/null
b=build-rel/bench/bench_apps

# shellcheck source=bench/servers.sh
source bench/servers.sh
accepted() { curl -s "http://127.0.0.1:$status_port/status" | awk 'NR==3 {print $1}'; }
field() {  # name: that member of the JSON line on stdin
  node -e 'let d="";process.stdin.on("data",c=>d+=c).on("end",()=>{const s=JSON.parse(d);
    for (const k of process.argv.slice(1)) console.log(s[k])})' "$@"
}
median() { sort -g | sed -n 2p; }  # of three lines
send_run() {  # apps count: "msg/s peak-KiB delivered failed CPU-ms conns"
  local before out
  before=$(accepted)
  out=$("$b" send --apps "$1" --count "$2" --url "$wan" --ca "$dir/ca.pem" --key "$dir/apns.p8") ||
    { echo "bench_apps send --apps $1 --count $2 failed: $out" >&2; exit 1; }
  echo "$(echo "$out" | field messages_per_second peak_rss_kb delivered failed cpu_ms_per_message | paste -sd' ')" \
    "$(( $(accepted) - before ))"
}

echo "load before: $(uptime)"
for _ in 1 2 3; do
  for n in $counts; do
    for k in 0 1 "$apps"; do send_run "$k" "$n" >> "$dir/send-$k-$n"; done
  done
done
for _ in 1 2 3; do
  "$b" idle --apps "$idle_apps" --key "$dir/apns.p8" --first-messages "$first" --url "$wan" --ca "$dir/ca.pem" |
    field add_ms_total kib_per_app heap_kib_per_app first_ms rss_before_kb rss_after_kb | paste -sd' ' >> "$dir/idle"
  "$b" idle --apps "$first" --key "$dir/apns.p8" --first-messages "$first" --url "$base" --ca "$dir/ca.pem" |
    field first_ms | paste -sd' ' >> "$dir/first-loopback"
done
echo "load after:  $(uptime)"

rate() { awk '{print $1}' "$dir/send-$1" | median; }
mib() { awk '{printf "%.0f\n", $2 / 1024}' "$dir/send-$1" | median; }
cpu() { awk '{print $5}' "$dir/send-$1" | median; }
conns() { awk '{print $6}' "$dir/send-$1" | median; }
bad() { awk '{ if ($3 != c || $4 != 0) n++ } END { print n + 0 }' c="${1##*-}" "$dir/send-$1"; }
col() { awk -v c="$1" '{print $c}' "$dir/idle" | median; }
send_figures() { printf '%.0f msg/s, %.4f ms CPU, %s MiB, %s conns' "$(rate "$1")" "$(cpu "$1")" "$(mib "$1")" "$(conns "$1")"; }
fmt='%-46s | %-50s | %s\n'
printf "$fmt" "run (medians of 3)" "figure" "target"
for n in $counts; do
  r1=$(rate "1-$n"); rk=$(rate "$apps-$n")
  ratio=$(awk -v a="$rk" -v b="$r1" 'BEGIN { printf "%.1f", 100 * a / b }')
  printf "$fmt" "APNs 50 ms, $n msgs, app 0 alone" "$(send_figures "0-$n")" "(reference)"
  printf "$fmt" "APNs 50 ms, $n msgs, 1 added app" "$(send_figures "1-$n")" ""
  printf "$fmt" "APNs 50 ms, $n msgs, $apps added apps" "$(send_figures "$apps-$n")" \
    "$ratio% of 1 app: $(awk -v r="$ratio" 'BEGIN { print (r >= 90 ? "met" : "NOT met") }') (>= 90%)"
  for k in 0 1 "$apps"; do
    [ "$(bad "$k-$n")" = 0 ] || echo "warning: $(bad "$k-$n") of the runs with $k apps, $n msgs, lost messages" >&2
  done
done
kib=$(col 2); add=$(col 1); first_ms=$(col 4)
printf "$fmt" "$idle_apps idle apps: resident size per app" "$kib KiB (heap in use $(col 3) KiB)" \
  "$(awk -v k="$kib" 'BEGIN { print (k <= 64 ? "met" : "NOT met") }') (<= 64 KiB)"
printf "$fmt" "$idle_apps x PushServer_AddApp, total" "$add ms" \
  "$(awk -v t="$add" 'BEGIN { print (t < 1000 ? "met" : "NOT met") }') (< 1 s)"
printf "$fmt" "first message of $first apps at once, 50 ms" "$first_ms ms" \
  "$(awk -v t="$first_ms" 'BEGIN { print (t <= 2000 ? "met" : "NOT met") }') (<= 2 s)"
printf "$fmt" "first message of $first apps at once, loopback" "$(median < "$dir/first-loopback") ms" ""
