#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the demo and the
# README's examples need, when missing; on a bare Debian 12 (minbase) too.
# The Windows stage needs MinGW-w64, Wine and what builds the dependencies'
# source packages (dpkg-dev for apt-get source, the autotools, bison).
# As root it calls apt-get, otherwise sudo apt-get; without either it names
# the missing packages and the command that installs them, and fails.
set -euo pipefail
pkgs=(cmake g++ make pkg-config
      libcurl4-openssl-dev libnghttp2-dev libssl-dev openssl ca-certificates curl
      libboost-dev libboost-thread-dev libboost-chrono-dev rapidjson-dev
      googletest libgtest-dev libbenchmark-dev
      libcli11-dev nodejs tinyproxy clang libclang-rt-14-dev
      dpkg-dev file python3-prometheus-client
      redis-server libhiredis-dev zlib1g-dev
      g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
      wine64 wine perl autoconf automake libtool bison)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    SUDO=(sudo)
  elif command -v sudo >/dev/null 2>&1 && [ -t 0 ]; then
    SUDO=(sudo)   # asks for the password on this terminal
  else
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "install them as root, then run this again:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
fi

# apt-get's own output goes to a log (shown when it fails); a progress line
# every few seconds says it is still at work.
echo "installing ${#missing[@]} Debian packages and what they depend on (a minute or two on a bare system):"
echo "${missing[*]}" | fold -s -w 96 | sed 's/^/  /'
log=$(mktemp)
trap 'rm -f "$log"' EXIT
progress() {
  local last=$SECONDS got=0 unpacked=0 set_up=0 line
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    case $line in
      Get:*) got=$((got + 1)) ;;
      Unpacking*) unpacked=$((unpacked + 1)) ;;
      "Setting up"*) set_up=$((set_up + 1)) ;;
    esac
    if [ $((SECONDS - last)) -ge 5 ]; then
      last=$SECONDS
      echo "  ... ${got} fetched, ${unpacked} unpacked, ${set_up} set up"
    fi
  done
}
export DEBIAN_FRONTEND=noninteractive
if ! { "${SUDO[@]}" apt-get update && \
       "${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; } 2>&1 | progress; then
  cat "$log"
  echo "installing the packages failed (apt-get's output above)" >&2
  exit 1
fi
echo "installed the ${#missing[@]} packages"
