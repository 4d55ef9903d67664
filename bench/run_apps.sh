#!/usr/bin/env bash
# Apps benchmark: `bench_apps` (a host of the plug-in's exports) against the
# delivery benchmark's nginx through the relay that adds 50 ms per round
# trip. Every added app has a P-256 key of its own (made before the clock
# starts), so each holds its own connections, as distinct customers would.
#   - APNs from one added app against the same load spread round-robin over
#     100 added apps (and the same with limits.max_alive 90 each, so that
#     all hold at most what one app may: 9,000), beside app 0 alone, with
#     60,000 messages (as the
#     delivery rows; 600 an app, so the 100 apps' 800 connections opening
#     weigh in) and 300,000 (the steady rate); the runs interleave (one of
#     each, three times), each figure the median of three;
#   - 1000 idle apps: resident size added per app, the 1000
#     PushServer_AddApp calls' total time, and then one message to each of
#     the first 100 apps at once (each opens its connection): the time until
#     all 100 reports arrived, at 50 ms and on loopback.
# Debian 12's nginx speaks TLS 1.2 only and picks P-384 for its key
# exchange, about 2 ms of client CPU a handshake; 100 apps open 800
# connections. So the send and first-message rows run twice: against
# servers.sh's nginx, and against a second one (same answers, same relay)
# that offers TLS 1.3 with X25519, as most TLS servers now do.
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
# shellcheck source=bench/packages.sh
source bench/packages.sh
bench_packages nginx-light
cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DQELPUSH_TESTS=OFF -DQELPUSH_BENCH=ON >/dev/null
cmake --build build-rel -j"$jobs" --target QelPushServer bench_apps >/dev/null
b=build-rel/bench/bench_apps

# shellcheck source=bench/servers.sh
source bench/servers.sh
# servers.sh takes port to port + 4.
port13=$((port + 5)); wan13_port=$((port + 6)); status13_port=$((port + 7))
cat > "$dir/nginx13.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;
worker_processes auto;
pid $dir/nginx13.pid;
error_log $dir/error13.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  default_type application/json;
  keepalive_requests 10000000;
  server { listen 127.0.0.1:$status13_port; location /status { stub_status; } }
  server {
    listen 127.0.0.1:$port13 ssl http2 reuseport backlog=4096;
    http2_max_concurrent_streams 1000;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ecdh_curve X25519:prime256v1;
    include $dir/answers.conf;
  }
}
CONF
nginx -p "$dir" -c "$dir/nginx13.conf"
trap '[ -f "$dir/nginx13.pid" ] && kill "$(cat "$dir/nginx13.pid")" 2>/dev/null; cleanup' EXIT
node bench/wan_proxy.js "$wan13_port" "$port13" 50 < <(sleep 3600 2>/dev/null) > "$dir/wan13.ready" &
pids+=($!)
for _ in $(seq 50); do [ -s "$dir/wan13.ready" ] && break; sleep 0.1; done
[ -s "$dir/wan13.ready" ] || { echo "the second nginx's relay did not start: run it again" >&2; exit 1; }
wan13="https://127.0.0.1:$wan13_port"
servers="tls12 tls13"
url_of() { if [ "$1" = tls12 ]; then echo "$wan"; else echo "$wan13"; fi; }
status_of() { if [ "$1" = tls12 ]; then echo "$status_port"; else echo "$status13_port"; fi; }
label_of() { if [ "$1" = tls12 ]; then echo "TLS 1.2 P-384"; else echo "TLS 1.3 X25519"; fi; }

accepted() { curl -s "http://127.0.0.1:$(status_of "$1")/status" | awk 'NR==3 {print $1}'; }
field() {  # name...: those members of the JSON line on stdin, one a line
  node -e 'let d="";process.stdin.on("data",c=>d+=c).on("end",()=>{const s=JSON.parse(d);
    for (const k of process.argv.slice(1)) console.log(s[k])})' "$@"
}
median() { sort -g | sed -n 2p; }  # of three lines
send_run() {  # server apps[m] count: "msg/s peak-KiB delivered failed CPU-ms conns peak-alive mean-ms"; m: 9000/apps alive each
  local before out limit=()
  [ "${2%m}" != "$2" ] && limit=(--max-alive $((9000 / ${2%m})))
  before=$(accepted "$1")
  out=$("$b" send --apps "${2%m}" "${limit[@]}" --count "$3" --url "$(url_of "$1")" --ca "$dir/ca.pem" --key "$dir/apns.p8") ||
    { echo "bench_apps send --apps $2 --count $3 failed: $out" >&2; exit 1; }
  echo "$(echo "$out" | field messages_per_second peak_rss_kb delivered failed cpu_ms_per_message | paste -sd' ')" \
    "$(( $(accepted "$1") - before )) $(echo "$out" | field peak_alive mean_latency_ms | paste -sd' ')"
}

echo "load before: $(uptime)"
for _ in 1 2 3; do
  for s in $servers; do
    for n in $counts; do
      for k in 0 1 "$apps" "${apps}m"; do send_run "$s" "$k" "$n" >> "$dir/send-$s-$k-$n"; done
    done
  done
done
for _ in 1 2 3; do
  "$b" idle --apps "$idle_apps" --key "$dir/apns.p8" |
    field add_ms_total kib_per_app heap_kib_per_app | paste -sd' ' >> "$dir/idle"
  for s in $servers; do
    "$b" idle --apps "$idle_apps" --key "$dir/apns.p8" --first-messages "$first" --url "$(url_of "$s")" \
      --ca "$dir/ca.pem" | field first_ms >> "$dir/first-$s"
  done
  "$b" idle --apps "$first" --key "$dir/apns.p8" --first-messages "$first" --url "$base" --ca "$dir/ca.pem" |
    field first_ms >> "$dir/first-loopback"
done
echo "load after:  $(uptime)"

rate() { awk '{print $1}' "$dir/send-$1" | median; }
mib() { awk '{printf "%.0f\n", $2 / 1024}' "$dir/send-$1" | median; }
cpu() { awk '{print $5}' "$dir/send-$1" | median; }
conns() { awk '{print $6}' "$dir/send-$1" | median; }
alive() { awk '{print $7}' "$dir/send-$1" | median; }
latency() { awk '{print $8}' "$dir/send-$1" | median; }
bad() { awk '{ if ($3 != c || $4 != 0) n++ } END { print n + 0 }' c="${1##*-}" "$dir/send-$1"; }
col() { awk -v c="$1" '{print $c}' "$dir/idle" | median; }
send_figures() {
  printf '%.0f msg/s, %.4f ms CPU, %s MiB, %s conns, %s alive, %s ms' "$(rate "$1")" "$(cpu "$1")" "$(mib "$1")" \
    "$(conns "$1")" "$(alive "$1")" "$(latency "$1")"
}
verdict() { awk -v ok="$1" 'BEGIN { print (ok ? "met" : "NOT met") }'; }
fmt='%-64s | %-72s | %s\n'
printf "$fmt" "run (APNs at 50 ms; medians of 3)" "rate, CPU a msg, peak RSS, conns, peak alive, mean latency" "target"
for s in $servers; do
  for n in $counts; do
    printf "$fmt" "$(label_of "$s"), $n msgs, app 0 alone" "$(send_figures "$s-0-$n")" "(reference)"
    printf "$fmt" "$(label_of "$s"), $n msgs, 1 added app" "$(send_figures "$s-1-$n")" ""
    for k in "$apps" "${apps}m"; do
      ratio=$(awk -v a="$(rate "$s-$k-$n")" -v b="$(rate "$s-1-$n")" 'BEGIN { printf "%.1f", 100 * a / b }')
      cpu_x=$(awk -v a="$(cpu "$s-$k-$n")" -v b="$(cpu "$s-1-$n")" 'BEGIN { printf "%.2f", a / b }')
      label="$apps added apps"
      [ "$k" = "$apps" ] || label="$apps added apps, max_alive $((9000 / apps)) each"
      printf "$fmt" "$(label_of "$s"), $n msgs, $label" "$(send_figures "$s-$k-$n")" \
        "$ratio% of 1 app: $(verdict "$(awk -v r="$ratio" 'BEGIN { print (r >= 90) }')") (>= 90%); CPU x$cpu_x"
    done
    for k in 0 1 "$apps" "${apps}m"; do
      [ "$(bad "$s-$k-$n")" = 0 ] || echo "warning: $(bad "$s-$k-$n") runs of $s, $k apps, $n msgs lost messages" >&2
    done
  done
done
kib=$(col 2); add=$(col 1)
printf "$fmt" "$idle_apps idle apps: resident size per app" "$kib KiB (heap in use $(col 3) KiB)" \
  "$(verdict "$(awk -v k="$kib" 'BEGIN { print (k <= 64) }')") (<= 64 KiB)"
printf "$fmt" "$idle_apps x PushServer_AddApp, total" "$add ms" "$(verdict "$(awk -v t="$add" 'BEGIN { print (t < 1000) }')") (< 1 s)"
for s in $servers; do
  t=$(median < "$dir/first-$s")
  printf "$fmt" "first message of $first of $idle_apps apps at once, $(label_of "$s")" "$t ms" \
    "$(verdict "$(awk -v t="$t" 'BEGIN { print (t <= 2000) }')") (<= 2 s)"
done
printf "$fmt" "first message of $first apps at once, loopback" "$(median < "$dir/first-loopback") ms" ""
