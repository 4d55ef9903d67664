#!/usr/bin/env bash
# The main job on a machine without internet: installs what is missing,
# builds, starts the local fake push services and runs a host of the
# plug-in against them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target QelPushServer host_example >/dev/null

info=$(mktemp)
node tests/fakes/fake_push_services.js --max-seconds 120 < <(sleep 120) > "$info" &
fakes=$!
trap 'kill $fakes 2>/dev/null || true; rm -f "$info"' EXIT
for _ in $(seq 100); do [ -s "$info" ] && break; sleep 0.1; done
read -r fcm ca < <(node -e 'const d=JSON.parse(require("fs").readFileSync(process.argv[1],"utf8"));
  console.log(`https://127.0.0.1:${d.services.fcm} ${d.ca}`)' "$info")
echo "fake FCM at $fcm"
build/host_example build/libQelPushServer.so "$fcm" "$ca"
