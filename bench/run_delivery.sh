#!/usr/bin/env bash
# Delivery benchmark: the plug-in (through qelpush, a real host) against a
# fast accept-all nginx with TLS and HTTP/2 (1000 streams per connection, as
# APNs allows), on loopback and through a relay that adds 50 ms to every
# round trip; beside it the ceiling (h2load -c16 -m100 on the same server),
# libcurl alone, and a peer APNs client (@parse/node-apn, 1000 in flight).
# The plug-in rows run twice: against Debian 12's libcurl 7.88 and against
# libcurl 8.14 from bookworm-backports in a private prefix (HTTP/2 takes the
# nghttp2 engine either way, HTTP/1.x libcurl). A second nginx allows 100
# streams per connection. Each figure is the median of three runs; "conns"
# is what nginx accepted in that run.
#   bench/run_delivery.sh [--library PATH] [--count N] [--wan-count N] [--umeng-count N] [--rss-count N]
#                         [--only apns|fcm|fcm-v1|huawei|umeng|peers|apns-wan|fcm-wan|fcm-v1-wan|
#                                 huawei-wan|umeng-wan|webpush|webpush-wan|apns-100|apns-8000|rtt|apps]
# --only runs one row group (a plug-in service on loopback or at 50 ms, or
# h2load and node-apn) to compare one change quickly; apns-8000 (thousands in
# flight) sends through a relay of 1 s, so that the plug-in runs at
# its bound of messages alive, for the peak RSS (300,000 messages: the
# first connections' handshakes take three round trips, 3 s, before any
# answer, which would set the rate of a short run);
# rtt runs APNs (the plug-in, libcurl 7.88), node-apn and h2load at each round
# trip of loopback, 50 ms, 200 ms and 1 s, and draws bench-delivery.svg
# (messages/s against round trip, with gnuplot) beside the README;
# apps runs bench/run_apps.sh (added apps: one against 100, 1000 idle);
# --keep leaves the servers up and prints their URLs, for profiling by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
library=""
count=60000
wan_count=60000
umeng_count=2000
rss_count=300000
only=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --library) library="--library $2"; shift 2 ;;
    --count) count=$2; shift 2 ;;
    --wan-count) wan_count=$2; shift 2 ;;
    --umeng-count) umeng_count=$2; shift 2 ;;
    --rss-count) rss_count=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[ "$only" = apps ] && exec bash bench/run_apps.sh

bash scripts/install-deps.sh
# The machine may be shared: at most 6 build jobs.
jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))
# shellcheck source=bench/packages.sh
source bench/packages.sh
bench_packages nginx-light nghttp2-client gnuplot-nox
(cd bench/node-apn && npm ci --no-audit --no-fund >/dev/null)
cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DQELPUSH_TESTS=OFF -DQELPUSH_BENCH=ON >/dev/null
cmake --build build-rel -j"$jobs" --target qelpush QelPushServer bench_curl_floor >/dev/null
# The same against libcurl 8.14, unpacked into a private prefix.
curl8=$(bash scripts/curl-8.14.sh)
curl8_lib=$curl8/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
cmake -S . -B build-rel-curl8 -DCMAKE_BUILD_TYPE=Release -DQELPUSH_TESTS=OFF -DCMAKE_PREFIX_PATH="$curl8/usr" \
  -DCURL_INCLUDE_DIR="$curl8/usr/include/$(basename "$curl8_lib")" -DCURL_LIBRARY="$curl8_lib/libcurl.so" \
  -DCMAKE_BUILD_RPATH="$curl8_lib" >/dev/null
cmake --build build-rel-curl8 -j"$jobs" --target qelpush QelPushServer >/dev/null

# shellcheck source=bench/servers.sh
source bench/servers.sh
accepted() { curl -s "http://127.0.0.1:$status_port/status" | awk 'NR==3 {print $1}'; }
summary() { node -e 'let d="";process.stdin.on("data",c=>d+=c).on("end",()=>{const s=JSON.parse(d).summary||JSON.parse(d);
  console.log([s.messages_per_second.toFixed(0), s.cpu_ms_per_message.toFixed(4), (s.peak_rss_kb/1024).toFixed(0)].join(" "))})'; }
with_conns() {  # command...: its "rate cpu rss" and the connections nginx accepted meanwhile
  local before out
  before=$(accepted)
  out=$("$@")
  echo "$out $(( $(accepted) - before ))"
}
plugin() {  # build service url count
  local build=$1 svc=$2 url=$3 n=$4 args
  case "$svc" in
    apns) args="--team-id TEAM123456 --key-id KEYID12345 --key-file $dir/apns.p8 --topic com.example.app --endpoint apns=$url" ;;
    fcm) args="--server-key bench --endpoint fcm=$url" ;;
    fcm-v1) args="--service-account $dir/sa.json --endpoint fcm=$url --endpoint google-oauth=$url" ;;
    huawei) args="--app-id 100 --app-secret s --endpoint huawei-oauth=$url --endpoint huawei-push=$url" ;;
    umeng) args="--app-key k --master-secret s --endpoint umeng=$url" ;;
    # A subscription of the endpoint's origin by name (Web Push takes no IP
    # literal); every message encrypted anew for it and signed per origin.
    webpush) webpush_files "$url"
             args="--subscription $dir/sub-${url##*:}.json --vapid-key $dir/vapid.pem --subject mailto:bench@example.com"
             args="$args --endpoint webpush-allow=127.0.0.0/8" ;;
  esac
  # shellcheck disable=SC2086
  "$build/qelpush" $library send "${svc%-v1}" $args --cacert "$dir/ca.pem" --token a1b2c3d4e5f60718 --body hello \
    --count "$n" --timeout 300 --json | summary
}
webpush_files() {  # url: a VAPID key and a subscription with an endpoint at url
  [ -s "$dir/vapid.pem" ] || openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$dir/vapid.pem" 2>/dev/null
  node -e 'const c=require("crypto");const e=c.createECDH("prime256v1");e.generateKeys();
    require("fs").writeFileSync(process.argv[2],JSON.stringify({endpoint:process.argv[1].replace("127.0.0.1","localhost")+
    "/push/bench",keys:{p256dh:e.getPublicKey().toString("base64url"),auth:c.randomBytes(16).toString("base64url")}}))' \
    "$1" "$dir/sub-${1##*:}.json"
}
h2load_run() {  # url count
  printf '{"aps":{"sound":"default","mutable-content":1,"alert":{"body":"hello"}}}' > "$dir/payload"
  # Its CPU (user and system, as getrusage counts it) per request, beside the plug-in's.
  /usr/bin/time -f 'cpu %U %S' -o "$dir/h2load.time" \
    h2load -n "$2" -c 16 -m 100 -t 2 -d "$dir/payload" -H 'content-type: application/json' "$1/3/device/a1b2" \
    > "$dir/h2load.out" 2>/dev/null || true
  awk -v n="$2" '/^finished in/ { gsub(",",""); for (i=1;i<=NF;i++) if ($i ~ /req\/s/) rate=$(i-1) }
    /^cpu / { cpu=($2+$3)*1000/n } END { printf "%.0f %.4f -\n", rate, cpu }' "$dir/h2load.out" "$dir/h2load.time"
}
floor_run() {  # url count: libcurl alone, one kept handle per thread
  build-rel/bench/bench_curl_floor "$1" "$dir/ca.pem" 16 "$2" | summary
}
peer() {  # port count
  (cd bench/node-apn && node send.js 127.0.0.1 "$1" "$dir/ca.pem" "$dir/apns.p8" "$2") | summary
}
median3() {  # command...: the run with the median messages/s of three
  { with_conns "$@"; with_conns "$@"; with_conns "$@"; } | sort -n -k1,1 | sed -n 2p
}

if [ "$keep" = 1 ]; then
  echo "loopback $base, 50 ms $wan, CA $dir/ca.pem, APNs key $dir/apns.p8; Ctrl-C stops"
  sleep infinity
fi
fmt='%-30s | %8s %7s %5s %5s | %8s %7s %5s %5s\n'
printf "$fmt" "" "libcurl" "7.88" "" "" "libcurl" "8.14" "" ""
printf "$fmt" "run" "msg/s" "CPU ms" "MiB" "conns" "msg/s" "CPU ms" "MiB" "conns"
row() { printf "$fmt" "$1" $2 $3; }  # label, figures of 7.88, figures of 8.14
none="- - - -"
plugin_row() {  # service url count label
  row "plug-in $1, $4" "$(median3 plugin build-rel "$1" "$2" "$3")" "$(median3 plugin build-rel-curl8 "$1" "$2" "$3")"
}
relay() {  # port delay-ms: a relay to nginx adding that round trip, started once
  [ -s "$dir/relay-$1.ready" ] && return 0
  node bench/wan_proxy.js "$1" "$port" "$2" < <(sleep 3600 2>/dev/null) > "$dir/relay-$1.ready" &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$dir/relay-$1.ready" ] && break; sleep 0.1; done
  [ -s "$dir/relay-$1.ready" ] || { echo "the $2 ms relay did not start" >&2; exit 1; }
}
rss_row() {  # APNs through a relay of 1 s: the peak RSS at the bound of messages alive (in flight: rate x p50 latency)
  local slow_port=$((port + 5)) build out
  relay "$slow_port" 1000
  for build in build-rel build-rel-curl8; do
    out=$(plugin_rss "$build" "https://127.0.0.1:$slow_port" "$rss_count")
    printf '%-30s | %s\n' "plug-in apns, 1 s, $build" "$out"
  done
}
plugin_rss() {  # build url count: "msg/s, in flight, peak MiB"
  local args="--team-id TEAM123456 --key-id KEYID12345 --key-file $dir/apns.p8 --topic com.example.app"
  # shellcheck disable=SC2086
  "$1/qelpush" $library send apns $args --endpoint "apns=$2" --cacert "$dir/ca.pem" --token a1b2c3d4e5f60718 \
    --body hello --count "$3" --timeout 300 --json | node -e 'let d="";process.stdin.on("data",c=>d+=c).on("end",()=>{
    const s=JSON.parse(d).summary; console.log(s.messages_per_second.toFixed(0)+" msg/s, "+
    (s.messages_per_second*s.latency_p50_ms/1000).toFixed(0)+" in flight, "+(s.peak_rss_kb/1024).toFixed(0)+" MiB peak, "+
    s.failed+" failed "+JSON.stringify(s.failure_reasons))})' || true
}
rtt_rows() {  # each round trip: plug-in APNs, node-apn, h2load (median of 3 each); then the chart
  local data="$dir/rtt.dat" i=0 rtt label url p n peer_n plug node h2
  relay $((port + 6)) 200
  relay $((port + 5)) 1000
  : > "$data"
  for rtt in 0 50 200 1000; do
    case $rtt in
      0) label=loopback; p=$port ;;
      50) label="50 ms"; p=$wan_port ;;
      200) label="200 ms"; p=$((port + 6)) ;;
      1000) label="1 s"; p=$((port + 5)) ;;
    esac
    url="https://127.0.0.1:$p"
    n=$count
    # The peers keep 1,000 and 1,600 in flight: at 1 s, 20,000 messages take them 12-20 s.
    peer_n=$([ "$rtt" = 1000 ] && echo 20000 || echo "$count")
    plug=$(median3 plugin build-rel apns "$url" "$n")
    node=$(median3 peer "$p" "$peer_n")
    h2=$(median3 h2load_run "$url" "$peer_n")
    row "plug-in apns, $label" "$plug" "$none"
    row "node-apn (1000 in flight), $label" "$node" "$none"
    row "h2load -c16 -m100, $label" "$h2" "$none"
    printf '%d "%s" %s %s %s\n' "$i" "$label" "${plug%% *}" "${node%% *}" "${h2%% *}" >> "$data"
    i=$((i + 1))
  done
  gnuplot <<PLOT
set terminal svg size 760,440 font "sans,13" background rgb "white"
set output "bench-delivery.svg"
set title "APNs messages per second against round trip (accept-all nginx, medians of 3)"
set logscale y
set format y "%.0s%c"
set yrange [100:1000000]
set ylabel "messages per second"
set xlabel "round trip (relay delay)"
set xrange [-0.3:3.3]
set xtics ("loopback" 0, "50 ms" 1, "200 ms" 2, "1 s" 3)
set grid ytics mytics
set key bottom left Left reverse
plot "$data" using 1:5 with linespoints lw 2 pt 7 title "h2load -c16 -m100 (1,600 in flight, no JSON, no JWT)", \
     "$data" using 1:3 with linespoints lw 2 pt 5 title "the plug-in (qelpush send --count)", \
     "$data" using 1:4 with linespoints lw 2 pt 9 title "node-apn (1000 in flight)"
PLOT
  echo "drew bench-delivery.svg"
}
peers_rows() {  # url port count floor-count label
  row "h2load -c16 -m100, $5" "$(median3 h2load_run "$1" "$3")" "$none"
  row "libcurl alone (16 thr), $5" "$(median3 floor_run "$1" "$4")" "$none"
  row "node-apn (1000 in flight), $5" "$(median3 peer "$2" "$3")" "$none"
}
if [ -n "$only" ]; then
  case "$only" in
    apns|fcm|fcm-v1|huawei|webpush) plugin_row "$only" "$base" "$count" loopback ;;
    umeng) plugin_row umeng "$base" "$umeng_count" loopback ;;
    peers) peers_rows "$base" "$port" "$count" "$count" loopback ;;
    apns-wan|fcm-wan|fcm-v1-wan|huawei-wan|webpush-wan) plugin_row "${only%-wan}" "$wan" "$wan_count" "50 ms" ;;
    umeng-wan) plugin_row umeng "$wan" "$umeng_count" "50 ms" ;;
    apns-100) plugin_row apns "$base100" "$count" "100 streams, loopback"
              plugin_row apns "$wan100" "$wan_count" "100 streams, 50 ms" ;;
    apns-8000) rss_row ;;
    rtt) rtt_rows ;;
    *) echo "unknown --only $only" >&2; exit 2 ;;
  esac
  exit 0
fi
for svc in apns fcm fcm-v1 huawei webpush; do plugin_row "$svc" "$base" "$count" loopback; done
plugin_row umeng "$base" "$umeng_count" loopback
peers_rows "$base" "$port" "$count" "$count" loopback
for svc in apns fcm fcm-v1 huawei webpush; do plugin_row "$svc" "$wan" "$wan_count" "50 ms"; done
plugin_row apns "$wan100" "$wan_count" "100 streams, 50 ms"
plugin_row umeng "$wan" "$umeng_count" "50 ms"
# libcurl alone blocks on every exchange (16 / 50 ms): fewer messages there.
peers_rows "$wan" "$wan_port" "$wan_count" "$umeng_count" "50 ms"
rss_row
rtt_rows
