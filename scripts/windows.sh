#!/usr/bin/env bash
# The Windows build: QelPushServer.dll for x86-64 Windows, cross-compiled
# with MinGW-w64 (the posix thread model, for std::thread and std::mutex).
#
# Its dependencies (OpenSSL, nghttp2, libcurl, Boost.Thread/Chrono/System)
# are built here from Debian's source packages of the versions installed on
# this machine, as static libraries, into a cache outside the checkout keyed
# by those versions; a later run finds them there and only builds the project.
#
#   bash scripts/windows.sh          # the dependencies (once), then build-win/QelPushServer.dll
#   bash scripts/windows.sh deps     # only the dependencies; prints their prefix
#   bash scripts/windows.sh demo     # the build, then qelpush.exe demo under Wine against the
#                                    # fakes, which Node runs here on 127.0.0.1
#   bash scripts/windows.sh check    # the build with its unit tests (GoogleTest built for
#                                    # Windows once, into the cache), then: the exports, and
#                                    # under Wine the unit tests, host_example.exe and
#                                    # qelpush.exe demo against the fakes (needs a Linux build
#                                    # with qelpush: QELPUSH_LINUX_BUILD, default build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmd=${1:-build}
args=("${@:2}")  # for qelpush.exe demo
jobs=${QELPUSH_JOBS:-8}
host=x86_64-w64-mingw32
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib \
       RC=$host-windres WINDRES=$host-windres STRIP=$host-strip

need=()
for tool in "$CXX" "$CC" "$host-objdump" dpkg-source perl make autoreconf libtoolize bison cmake; do
  command -v "$tool" >/dev/null || need+=("$tool")
done
if ((${#need[@]})); then
  echo "missing: ${need[*]}" >&2
  echo "install: apt-get install g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 dpkg-dev perl make autoconf automake libtool bison cmake" >&2
  exit 2
fi

# "source-package version" of the installed binary package matching $1.
installed_source() {
  dpkg-query -W -f='${db:Status-Abbrev} ${source:Package} ${source:Version}\n' "$1" 2>/dev/null |
    awk '$1 == "ii" { print $2, $3; exit }'
}
declare -A src ver
for dep in "openssl libssl3" "nghttp2 libnghttp2-14" "curl libcurl4" "boost libboost-thread1.*.0"; do
  set -- $dep
  read -r s v < <(installed_source "$2") || true
  if [[ -z "${s:-}" ]]; then
    echo "no installed $2 to take the version from (scripts/install-deps.sh installs it)" >&2
    exit 2
  fi
  src[$1]=$s ver[$1]=$v
done

cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/qelpush
apt=$cache_root/apt
aptopts=(-o "Dir::Etc::sourcelist=$apt/sources.list" -o "Dir::Etc::sourceparts=$apt/parts"
         -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache::archives=$apt/archives"
         -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "APT::Sandbox::User=root")

# Source packages through a private apt configuration: deb-src entries for
# the archives this machine already uses, lists kept in the cache.
refresh_source_lists() {
  mkdir -p "$apt/lists/partial" "$apt/parts" "$apt/archives/partial"
  : >"$apt/sources.list"
  rm -f "$apt/parts/"*
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -e "$f" ]] && sed -e 's/^Types:.*/Types: deb-src/' "$f" >"$apt/parts/$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -e "$f" ]] && sed -n -e 's/^deb[[:space:]]/deb-src /p' "$f" >>"$apt/sources.list"
  done
  apt-get "${aptopts[@]}" -qq update
}

# An archive keeps only the newest update of a package, and a mirror may
# list a source it does not serve: when the installed version cannot be
# fetched, the newest one that can is built (and named).
fetch_sources() {
  local d v have got
  for d in openssl nghttp2 curl boost; do
    have=$(apt-cache "${aptopts[@]}" showsrc "${src[$d]}" 2>/dev/null | sed -n 's/^Version: //p' |
           grep -vxF -- "${ver[$d]}" | sort -u |
           while read -r v; do echo "$v"; done | sort -V -r || true)
    got=
    for v in "${ver[$d]}" $have; do
      if (cd "$work" && apt-get "${aptopts[@]}" -qq source "${src[$d]}=$v" >"$work/fetch-$d.log" 2>&1); then
        got=$v
        break
      fi
    done
    if [[ -z "$got" ]]; then
      cat "$work/fetch-$d.log" >&2
      echo "cannot fetch a source package of ${src[$d]}" >&2
      exit 1
    fi
    [[ "$got" == "${ver[$d]}" ]] ||
      echo "note: ${src[$d]} ${ver[$d]} (installed) cannot be fetched; building $got" >&2
    ver[$d]=$got
  done
}

# The versions installed here name the cache; the archive is asked only
# when that cache is missing.
key_of() {
  local k="openssl-${ver[openssl]}_nghttp2-${ver[nghttp2]}_curl-${ver[curl]}_boost-${ver[boost]}_gcc-$($CC -dumpversion)"
  echo "${k//[:\/ ]/_}"
}
installed_key=$(key_of)
key=$installed_key
prefix=$cache_root/mingw-$key

build_deps() {
  # A step that ended is not repeated after a later one failed: the
  # partial prefix has the same versions in its name.
  local stage=$prefix.partial
  mkdir -p "$stage/include" "$stage/lib"
  export PKG_CONFIG_LIBDIR=$stage/lib/pkgconfig PKG_CONFIG_PATH=
  # What static OpenSSL needs from Windows.
  local winlibs="-lws2_32 -lcrypt32 -lbcrypt -ladvapi32 -luser32 -lgdi32"

  [[ -e "$stage/.openssl" ]] || { echo "OpenSSL ${ver[openssl]} ..."
  (cd "$work"/openssl-*/ &&
   ./Configure mingw64 no-shared no-tests --prefix="$stage" --libdir=lib >../openssl.log 2>&1 &&
   make -j"$jobs" build_libs >>../openssl.log 2>&1 &&
   make install_dev >>../openssl.log 2>&1) || { tail -30 "$work/openssl.log"; exit 1; }
  touch "$stage/.openssl"; }

  # NGHTTP2_STATICLIB: no dllexport in the objects, which a DLL linking
  # them would otherwise export. Without clock_gettime (winpthreads has one)
  # 1.52 takes GetTickCount64; with both it leaves a function undefined.
  [[ -e "$stage/.nghttp2" ]] || { echo "nghttp2 ${ver[nghttp2]} ..."
  (cd "$work"/nghttp2-*/ &&
   { [[ -x configure ]] || autoreconf -fi; } >../nghttp2.log 2>&1 &&
   CPPFLAGS="-DNGHTTP2_STATICLIB" ac_cv_func_clock_gettime=no ./configure --host=$host --prefix="$stage" --enable-lib-only --disable-shared --enable-static \
     >>../nghttp2.log 2>&1 &&
   make -j"$jobs" -C lib install >>../nghttp2.log 2>&1) || { tail -30 "$work/nghttp2.log"; exit 1; }
  touch "$stage/.nghttp2"; }

  [[ -e "$stage/.curl" ]] || { echo "curl ${ver[curl]} ..."
  # Debian's last two patches make the GnuTLS and NSS flavours; its OpenSSL
  # flavour is built without them.
  (cd "$work"/curl-*/ &&
   patch -R -p1 -s <debian/patches/99_nss.patch >../curl.log 2>&1 &&
   patch -R -p1 -s <debian/patches/90_gnutls.patch >>../curl.log 2>&1 &&
   autoreconf -fi >>../curl.log 2>&1 &&
   CPPFLAGS="-DNGHTTP2_STATICLIB" LIBS="$winlibs" ./configure --host=$host --prefix="$stage" \
     --disable-shared --enable-static --with-openssl="$stage" --with-nghttp2="$stage" \
     --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
     --disable-pop3 --disable-imap --disable-smtp --disable-gopher --disable-mqtt --disable-manual \
     --without-zlib --without-brotli --without-zstd --without-libidn2 --without-libpsl \
     --without-librtmp --without-libssh2 --without-libgsasl --without-ca-bundle --without-ca-path \
     >>../curl.log 2>&1 &&
   make -j"$jobs" -C lib >>../curl.log 2>&1 && make -C lib install >>../curl.log 2>&1 &&
   make -C include install >>../curl.log 2>&1 && make install-pkgconfigDATA >>../curl.log 2>&1) ||
    { tail -30 "$work/curl.log"; exit 1; }
  grep -q '^#define USE_NGHTTP2 1' "$work"/curl-*/lib/curl_config.h ||
    { echo "curl was configured without HTTP/2" >&2; exit 1; }
  touch "$stage/.curl"; }

  [[ -e "$stage/.boost" ]] || { echo "Boost ${ver[boost]} (thread, chrono, system) ..."
  (cd "$work"/boost*/ &&
   { [[ -e tools/build/src/engine/jamgram.cpp ]] ||  # Debian's tarball leaves the parser to bison
     (cd tools/build && bison -y -d -o src/engine/jamgram.cpp src/engine/jamgram.y); } >../boost.log 2>&1 &&
   env -u CC -u CXX -u AR -u RANLIB ./bootstrap.sh --with-toolset=gcc >>../boost.log 2>&1 &&  # b2 runs here
   echo "using gcc : mingw : $CXX ;" >../user-config.jam &&
   ./b2 --user-config=../user-config.jam -j"$jobs" -q toolset=gcc-mingw target-os=windows \
     threadapi=win32 address-model=64 architecture=x86 link=static runtime-link=shared \
     threading=multi variant=release --layout=system --with-thread --with-chrono --with-system \
     --prefix="$stage" install >>../boost.log 2>&1) || { tail -30 "$work/boost.log"; exit 1; }
  touch "$stage/.boost"; }

  # Header-only parts come from the Linux packages of the same versions.
  cp -r /usr/include/rapidjson "$stage/include/"
  [[ -d /usr/include/CLI ]] && cp -r /usr/include/CLI "$stage/include/"
  [[ -f "$stage/lib/libcurl.a" && -f "$stage/lib/libboost_thread.a" ]] ||
    { echo "the dependencies' libraries are missing from $stage" >&2; exit 1; }
  rm -f "$stage"/.openssl "$stage"/.nghttp2 "$stage"/.curl "$stage"/.boost
  touch "$stage/.complete"
  rm -rf "$prefix"
  mv "$stage" "$prefix"
}

t0=$(date +%s)
# One build of the cache at a time: a second run (two suites at once) waits
# for the first instead of removing its work folder.
mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9
# A cache built from substitutes is found again by the installed versions.
[[ -L "$prefix" || -d "$prefix" ]] || [[ ! -e "$cache_root/alias-$installed_key" ]] ||
  prefix=$(cat "$cache_root/alias-$installed_key")
if [[ -f "$prefix/.complete" ]]; then
  echo "dependencies: $prefix (cached)"
else
  mkdir -p "$cache_root"
  rm -rf "$cache_root"/work-*
  work=$cache_root/work-$$
  mkdir -p "$work"
  echo "fetching the source packages ..."
  refresh_source_lists
  fetch_sources
  key=$(key_of)
  prefix=$cache_root/mingw-$key
  echo "building the dependencies into $prefix (several minutes, once) ..."
  build_deps
  [[ "$key" == "$installed_key" ]] || echo "$prefix" >"$cache_root/alias-$installed_key"
  rm -rf "$work"
  echo "dependencies built in $(( $(date +%s) - t0 )) s"
fi
[[ "$cmd" == deps ]] && { echo "$prefix"; exit 0; }

log=$(mktemp)
trap 'rm -f "$log"' EXIT
toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DQELPUSH_MINGW_PREFIX="$prefix")

# The tests need GoogleTest for Windows: built from Debian's googletest
# sources (/usr/src/googletest) into a prefix of its own beside the other
# dependencies, keyed by its version. Without pthreads: the library and the
# tests' headers must agree on gtest's mutex, and Windows' own is the default.
project_args=(-DQELPUSH_TESTS=OFF)
targets=(--target QelPushServer host_example qelpush)
if [[ "$cmd" == check ]]; then
  gver=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || true)
  [[ -n "$gver" && -f /usr/src/googletest/CMakeLists.txt ]] ||
    { echo "the googletest sources are missing (apt-get install googletest)" >&2; exit 2; }
  gtest=$cache_root/mingw-googletest-${gver//[:\/ ]/_}_gcc-$($CC -dumpversion)
  if [[ ! -f "$gtest/.complete" ]]; then
    echo "GoogleTest $gver ..."
    rm -rf "$gtest" "$gtest.build"
    if ! { cmake -S /usr/src/googletest -B "$gtest.build" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
             -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=ON -DCMAKE_INSTALL_PREFIX="$gtest" &&
           cmake --build "$gtest.build" -j"$jobs" && cmake --install "$gtest.build"; } >"$log" 2>&1; then
      cat "$log"
      echo "building GoogleTest for Windows failed (its output above)" >&2
      exit 1
    fi
    rm -rf "$gtest.build"
    touch "$gtest/.complete"
  fi
  project_args=(-DQELPUSH_TESTS=ON -DQELPUSH_GTEST_PREFIX="$gtest")
  targets=()
fi

flock -u 9

# The project: QelPushServer.dll and the platform DLLs, in one folder.
build=${QELPUSH_WIN_BUILD:-$root/build-win}
t1=$(date +%s)
echo "building QelPushServer.dll in $build ..."
if ! { cmake -S "$root" -B "$build" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release "${project_args[@]}" &&
       cmake --build "$build" -j"$jobs" "${targets[@]}"; } >"$log" 2>&1; then
  cat "$log"
  echo "the Windows build failed (its output above)" >&2
  exit 1
fi
echo "built $build/QelPushServer.dll in $(( $(date +%s) - t1 )) s"

# Wine keeps its prefix in the cache folder (a new one takes some seconds).
export WINEPREFIX=${WINEPREFIX:-$cache_root/wine}
source "$root/tests/test_windows_lib.sh"

if [[ "$cmd" == demo ]]; then
  find_wine || exit 2
  tmp=$(mktemp -d)
  trap 'stop_fakes; rm -rf "$tmp" "$log"' EXIT
  start_fakes "$tmp" || exit 1
  # The Windows process reaches them on 127.0.0.1; their files (CA, keys)
  # by their paths, which Wine maps to its Z: drive.
  cd "$build"
  set +e
  QELPUSH_FAKES=$fakes_line "$wine" qelpush.exe demo "${args[@]}"
  rc=$?
  set -e
  exit "$rc"
fi

[[ "$cmd" == check ]] || exit 0
# The tests of the Windows build; each script counts as one test, the unit
# tests one each. The last line counts them, and so does $STAGE_COUNTS
# ("PASSED FAILED") when scripts/test.sh runs this.
linux=${QELPUSH_LINUX_BUILD:-$root/build}
passed=0 failed=0
one() { if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi; }
one bash "$root/tests/test_windows_exports.sh" "$build/QelPushServer.dll"
units=$(mktemp)
bash "$root/tests/test_windows_units.sh" "$build" | tee "$units" || true
read -r p f < <(sed -n 's/^units under Wine: \([0-9]*\) passed, \([0-9]*\) failed.*/\1 \2/p' "$units") || true
rm -f "$units"
passed=$((passed + ${p:-0})) failed=$((failed + ${f:-1}))
one bash "$root/tests/test_windows_wine.sh" "$build" "$linux"
one bash "$root/tests/test_windows_demo.sh" "$build" "$linux"
echo "windows: $passed passed, $failed failed"
[[ -n "${STAGE_COUNTS:-}" ]] && echo "$passed $failed" >"$STAGE_COUNTS"
((failed == 0))
