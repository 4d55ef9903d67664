#!/usr/bin/env bash
# Unpacks libcurl 8.14 from Debian's bookworm-backports (libcurl4,
# libcurl4-openssl-dev and whatever of their dependencies Debian 12 lacks)
# into a private prefix, so the project can be built and tested against the
# libcurl generation that other platforms ship. The system's sources and
# packages are left alone: apt runs with its own sources list, lists and
# cache under the prefix, and the packages are only unpacked (dpkg -x).
# Prints the prefix; a prefix that is already complete is reused.
#
#   P=$(bash scripts/curl-8.14.sh)
#   L=$P/usr/lib/x86_64-linux-gnu
#   cmake -S . -B build-curl8 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
#     -DCMAKE_PREFIX_PATH=$P/usr -DCURL_INCLUDE_DIR=$P/usr/include/x86_64-linux-gnu \
#     -DCURL_LIBRARY=$L/libcurl.so -DCMAKE_BUILD_RPATH=$L
#   cmake --build build-curl8 -j && ctest --test-dir build-curl8 -j8
#
# Usage: bash scripts/curl-8.14.sh [PREFIX]
set -euo pipefail

PREFIX=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/qelpush/curl-8.14}
ARCH=$(dpkg --print-architecture)
MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
LIB=$PREFIX/usr/lib/$MULTIARCH

complete() { [ -f "$PREFIX/.complete" ] && [ -e "$LIB/libcurl.so" ]; }
complete && { echo "$PREFIX"; exit 0; }
# One fetch at a time (two suites at once): the second waits, then reuses.
mkdir -p "$PREFIX"
exec 9>"$PREFIX.lock"
flock 9
complete && { echo "$PREFIX"; exit 0; }

APT=$PREFIX/.apt
mkdir -p "$APT/lists/partial" "$APT/cache/archives/partial" "$APT/parts" "$APT/debs"
# Every suite of Debian 12, not only the release: the installed packages may
# come from its updates (a -dev package then needs the same newer version)
# and the backports may be built against them; a system with only
# "bookworm main" in its sources still finds them here.
K=/usr/share/keyrings/debian-archive-keyring.gpg
cat >"$APT/sources.list" <<EOF
deb [arch=$ARCH signed-by=$K] http://deb.debian.org/debian bookworm main
deb [arch=$ARCH signed-by=$K] http://deb.debian.org/debian bookworm-updates main
deb [arch=$ARCH signed-by=$K] http://deb.debian.org/debian-security bookworm-security main
deb [arch=$ARCH signed-by=$K] http://deb.debian.org/debian bookworm-backports main
EOF
# The installed packages stay the reference (status), so only what they
# lack is fetched; nothing else of the system's apt set-up is read.
opts=(-o "Dir::Etc::sourcelist=$APT/sources.list" -o "Dir::Etc::sourceparts=$APT/parts"
      -o "Dir::State=$APT" -o "Dir::State::lists=$APT/lists" -o "Dir::State::status=/var/lib/dpkg/status"
      -o "Dir::Cache=$APT/cache" -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")

apt-get "${opts[@]}" -q update >&2
wanted=(libcurl4/bookworm-backports libcurl4-openssl-dev/bookworm-backports)
# A dry run names every package to add or replace, with its version; when
# it fails, apt's own reason is shown.
dry=$APT/dry-run.log
rc=0
apt-get "${opts[@]}" -s -q install --no-install-recommends "${wanted[@]}" >"$dry" 2>&1 || rc=$?
mapfile -t pkgs < <(awk '/^Inst /{v=$3; if (v ~ /^\[/) v=$4; gsub(/[()]/, "", v); print $2 "=" v}' "$dry")
if [ "$rc" -ne 0 ] || [ "${#pkgs[@]}" -eq 0 ]; then
    echo "curl-8.14.sh: apt found nothing to fetch for ${wanted[*]}; its dry run said:" >&2
    grep -v -E '^(Reading|Building|Conf) ' "$dry" | sed 's/^/  /' >&2
    exit 1
fi
echo "curl-8.14.sh: fetching ${pkgs[*]}" >&2
(cd "$APT/debs" && apt-get "${opts[@]}" -q download "${pkgs[@]}" >&2)
for deb in "$APT/debs"/*.deb; do dpkg -x "$deb" "$PREFIX"; done

# The development link points at the unpacked library.
[ -e "$LIB/libcurl.so" ] || { echo "curl-8.14.sh: no $LIB/libcurl.so" >&2; exit 1; }
if LD_LIBRARY_PATH=$LIB ldd "$LIB/libcurl.so.4" | grep -q "not found"; then
    echo "curl-8.14.sh: libcurl 8.14 still misses libraries:" >&2
    LD_LIBRARY_PATH=$LIB ldd "$LIB/libcurl.so.4" | grep "not found" >&2
    exit 1
fi
touch "$PREFIX/.complete"
echo "$PREFIX"
