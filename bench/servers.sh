# The benchmark's servers, for bench/run_*.sh (sourced): a CA and a server
# certificate made for the run, an APNs key and an FCM service account, a
# fast accept-all nginx with TLS and HTTP/2 (1000 streams per connection, as
# APNs allows) answering every service's path, the same with 100 streams per
# connection (as Google's fronts allow), and a relay for each that adds 50 ms
# to every round trip. Sets dir, port, wan_port, status_port, base, wan,
# base100, wan100 and the pids to stop; the cleanup trap stops them all.
dir=$(mktemp -d)
pids=()
cleanup() {
  [ -f "$dir/nginx.pid" ] && kill "$(cat "$dir/nginx.pid")" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

# A CA and a server certificate made for this run, and an APNs key.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" \
  -days 1 -subj "/CN=bench CA" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$dir/ext"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/server.key" -out "$dir/server.csr" \
  -subj /CN=bench 2>/dev/null
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -out "$dir/server.pem" \
  -days 1 -extfile "$dir/ext" 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$dir/apns.p8" 2>/dev/null
# An FCM service account for HTTP v1; its token request goes to nginx too.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$dir/sa.key" 2>/dev/null
node -e 'const fs=require("fs");fs.writeFileSync(process.argv[2],JSON.stringify({type:"service_account",
  project_id:"bench",private_key:fs.readFileSync(process.argv[1],"utf8"),client_email:"bench@bench.iam.gserviceaccount.com",
  token_uri:"https://oauth2.googleapis.com/token"}))' "$dir/sa.key" "$dir/sa.json"

# Below Linux's ephemeral range (32768 and up), where other programs'
# outgoing connections could hold a port first.
port=$((20000 + RANDOM % 12000))
wan_port=$((port + 1))
status_port=$((port + 2))
port100=$((port + 3))
wan100_port=$((port + 4))
mkdir -p "$dir/body"
cat > "$dir/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;
# One worker per core and a listening socket per worker: with fewer, or with
# one shared accept queue, the 16 connections pile onto a few busy workers and
# the server, not the client, sets the rate.
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  default_type application/json;
  keepalive_requests 10000000;
  # Connections accepted so far, read before and after each run.
  server { listen 127.0.0.1:$status_port; location /status { stub_status; } }
  server {
    listen 127.0.0.1:$port ssl http2 reuseport backlog=4096;
    http2_max_concurrent_streams 1000;
    include $dir/answers.conf;
  }
  server {
    listen 127.0.0.1:$port100 ssl http2 reuseport backlog=4096;
    http2_max_concurrent_streams 100;
    include $dir/answers.conf;
  }
}
CONF
cat > "$dir/answers.conf" <<CONF
ssl_certificate $dir/server.pem;
ssl_certificate_key $dir/server.key;
# Read the body before answering: nginx resets a stream it answers early.
location /3/device/ { echo_read_request_body; echo_status 200; echo -n ""; }
location /fcm/send { echo_read_request_body; echo '{"multicast_id":1,"success":1,"failure":0}'; }
location /oauth2/v2/token { echo_read_request_body; echo '{"access_token":"bench","expires_in":3600}'; }
location /v1/ { echo_read_request_body; echo '{"code":"80000000","msg":"Success","requestId":"1"}'; }
location /token { echo_read_request_body; echo '{"access_token":"bench","expires_in":3600,"token_type":"Bearer"}'; }
location /api/send { echo_read_request_body; echo '{"ret":"SUCCESS","data":{"msg_id":"1"}}'; }
# A browser's push service: 201 Created, the body read (and not decrypted).
location /push/ { echo_read_request_body; echo_status 201; echo -n ""; }
CONF
nginx -p "$dir" -c "$dir/nginx.conf"
node bench/wan_proxy.js "$wan_port" "$port" 50 < <(sleep 3600 2>/dev/null) > "$dir/wan.ready" &
pids+=($!)
node bench/wan_proxy.js "$wan100_port" "$port100" 50 < <(sleep 3600 2>/dev/null) > "$dir/wan100.ready" &
pids+=($!)
for _ in $(seq 50); do [ -s "$dir/wan.ready" ] && [ -s "$dir/wan100.ready" ] && break; sleep 0.1; done
if [ ! -s "$dir/wan.ready" ] || [ ! -s "$dir/wan100.ready" ]; then
  echo "a benchmark server did not start (a port in use?): run it again" >&2
  exit 1
fi

base="https://127.0.0.1:$port"
wan="https://127.0.0.1:$wan_port"
base100="https://127.0.0.1:$port100"
wan100="https://127.0.0.1:$wan100_port"
