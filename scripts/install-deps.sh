#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when missing.
set -euo pipefail
pkgs=(cmake g++ make pkg-config
      libcurl4-openssl-dev libssl-dev openssl
      libboost-dev libboost-thread-dev libboost-chrono-dev rapidjson-dev
      googletest libgtest-dev libbenchmark-dev
      libcli11-dev nodejs tinyproxy clang libclang-rt-14-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "installing: ${missing[*]}"
  log=$(mktemp)
  if ! { $SUDO apt-get update && DEBIAN_FRONTEND=noninteractive \
         $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log"
    exit 1
  fi
  rm -f "$log"
fi
