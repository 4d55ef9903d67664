#!/usr/bin/env bash
# The main job on a machine without internet: installs what is missing,
# builds, and runs `qelpush demo`, which starts local fakes of the four
# services, delivers one accepted and one rejected push to each and shows
# what went out and what came back.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target QelPushServer qelpush >/dev/null

exec build/qelpush demo "$@"
