#!/usr/bin/env bash
# The main job on a machine without internet: installs what is missing,
# builds, and runs `qelpush demo`, which starts local fakes of the four
# services, delivers one accepted and one rejected push to each and shows
# what went out and what came back; then the same fakes fed through Redis
# Streams to a `qelpush worker` process; then `qelpush serve` on them, sent
# to with `curl`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "building the plug-in and qelpush in build/ (about 30 s on 15 cores, a few minutes on 2) ..."
if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build build -j"$(nproc)" --target QelPushServer qelpush; } >"$log" 2>&1; then
  cat "$log"
  echo "the build failed (its output above)" >&2
  exit 1
fi

rm -f "$log"
trap - EXIT
exec build/qelpush demo --queue "$@"
