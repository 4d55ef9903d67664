#!/usr/bin/env bash
# An installed QelPushServer serves a host built elsewhere: installs the build
# into a fresh prefix, builds tools/host_example.c from another folder once
# with find_package and once with pkg-config, runs both against the fakes
# (`qelpush fake-services`), then packs a Debian package with cpack.
#   tests/test_install.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d)
fakes_pid=
cleanup() {
  [ -n "$fakes_pid" ] && kill "$fakes_pid" 2>/dev/null && wait "$fakes_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
for f in lib/libQelPushServer.so lib/libyarl.so include/QelPushServer/Push_Server.h \
         include/QelPushServer/Push_Server_Settings.h lib/cmake/QelPushServer/QelPushServerConfig.cmake \
         lib/pkgconfig/qelpushserver.pc; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done

# A host project of its own, with find_package.
mkdir -p "$work/host-cmake"
cat >"$work/host-cmake/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(host C)
find_package(QelPushServer 1 REQUIRED)
add_executable(host_example "$src/tools/host_example.c")
target_link_libraries(host_example PRIVATE QelPushServer::yarl \${CMAKE_DL_LIBS})
file(WRITE "\${CMAKE_BINARY_DIR}/plugin-path" "\${QelPushServer_PLUGIN}")
CMAKE
cmake -S "$work/host-cmake" -B "$work/host-cmake/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log" 2>&1 &&
  cmake --build "$work/host-cmake/build" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "find_package build"; }
plugin=$(cat "$work/host-cmake/build/plugin-path")
[ "$plugin" = "$prefix/lib/libQelPushServer.so" ] || fail "QelPushServer_PLUGIN is $plugin"

# And with pkg-config, the way a Makefile would.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cc -o "$work/host-pkgconfig" "$src/tools/host_example.c" $(pkg-config --cflags --libs qelpushserver) -ldl ||
  fail "pkg-config build"
[ "$(pkg-config --variable=plugin qelpushserver)" -ef "$prefix/lib/libQelPushServer.so" ] || fail "pkg-config plugin path"

# The fakes, as a user runs them; their FCM endpoint and CA from what they print.
"$build/qelpush" fake-services >"$work/fakes.out" 2>&1 &
fakes_pid=$!
for _ in $(seq 100); do grep -q '/reset' "$work/fakes.out" && break; sleep 0.1; done
fcm=$(awk '$1 == "fcm" { print $2 }' "$work/fakes.out")
ca=$(awk '$1 == "CA" && $2 == "file" { print $3 }' "$work/fakes.out")
[ -n "$fcm" ] && [ -n "$ca" ] || { cat "$work/fakes.out"; fail "fake-services printed no fcm endpoint"; }

"$work/host-cmake/build/host_example" "$plugin" "$fcm" "$ca" >"$work/run1.log" 2>&1 ||
  { cat "$work/run1.log"; fail "the find_package host did not deliver"; }
grep -q "done: delivered" "$work/run1.log" || fail "find_package host: no delivery line"
LD_LIBRARY_PATH=$prefix/lib "$work/host-pkgconfig" "$plugin" "$fcm" "$ca" >"$work/run2.log" 2>&1 ||
  { cat "$work/run2.log"; fail "the pkg-config host did not deliver"; }
grep -q "done: delivered" "$work/run2.log" || fail "pkg-config host: no delivery line"

# The Debian package holds the same files under /usr.
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb=$(ls "$work"/deb/*.deb)
dpkg-deb -c "$deb" >"$work/deb.list"
for f in usr/lib/libQelPushServer.so usr/lib/libyarl.so usr/include/QelPushServer/Push_Server.h \
         usr/lib/cmake/QelPushServer/QelPushServerConfig.cmake usr/lib/pkgconfig/qelpushserver.pc; do
  grep -q "\./$f\$" "$work/deb.list" || { cat "$work/deb.list"; fail "not in the package: $f"; }
done
dpkg-deb -f "$deb" Depends | grep -q libcurl || fail "the package does not depend on libcurl"
echo "installed, built with find_package and pkg-config, delivered; $(basename "$deb")"
