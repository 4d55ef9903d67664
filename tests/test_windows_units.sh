#!/usr/bin/env bash
# The unit tests of the Windows build, under Wine: each test program (or a
# shard of one) against fakes of its own, which Node runs here on
# 127.0.0.1; the Windows process finds them through QELPUSH_FAKES and their
# files through Wine's Z: drive. Several run at once. Prints the failures'
# output and ends with "units under Wine: P passed, F failed, S left out".
#   bash tests/test_windows_units.sh WINDOWS-BUILD
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
win=$(cd "${1:?usage: $0 WINDOWS-BUILD}" && pwd)
source "$here/test_windows_lib.sh"
find_wine
jobs=${QELPUSH_JOBS:-8}

# Left out under Wine, each because it needs what a Windows process cannot
# have here:
left_out=(
  # libcurl 7.88.1 under Wine finds a kept HTTP/2 connection dead when the
  # server's frames after an answer are read at the next request, so every
  # request on this thread-kept handle opens a new connection here (the
  # delivery engine's connections are not affected: their tests pass).
  HttpTest.ConnectionsAreKeptAndDroppedWhenASettingChanges
  # tinyproxy, the forward proxy these start, is a Linux program.
  FcmTest.ProxyFromSetProxyOnAndReplaced
  FcmTest.OverLongProxyIsRefusedAndThePreviousStays
  FcmTest.ServerKeyAndProxyCannotAddHeaders
  FcmTest.SetProxyWhileSendsRun
  FcmV1Test.ProxyCarriesTheGrantAndTheSend
  HttpTest.ProxyCarriesTheRequestWhenGiven
  # The tests' own tunnel proxy (forward_proxy.cpp) is built for Linux only.
  ServiceProxyTest.EveryServiceThroughTheTunnelOrNothingAtTheService
  ServiceProxyTest.SettingsApplyToConnectionsOpenedAfterThem
  ServiceProxyTest.RefusedTunnelIsRetriedAsNotSent
  # It reads the Linux library with nm; tests/test_windows_exports.sh
  # compares the DLL's exports instead.
  ExportedSymbols.ExactlyThePublicFunctions
  # The parser it runs is Debian's python3 with prometheus_client.
  StatsTest.TextParsesAsPrometheusExposition
)
# test_qelpush is not built for Windows at all (tests/CMakeLists.txt).
filter="-$(IFS=:; echo "${left_out[*]}")"

# The slow programs (their tests wait out hold-backs and transfer limits)
# in shards, so the run takes about as long as its longest shard.
declare -A shards=([test_faults]=4 [test_apns]=2 [test_umeng]=2 [test_outcomes]=2)

tmp=$(mktemp -d)
running=()
cleanup() {
  local p
  for p in "${running[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

export WINEPATH
WINEPATH=$(wine_path "$win")  # the platform DLLs beside QelPushServer.dll
"$wine" wineboot --init >/dev/null 2>&1 || true  # a new prefix once, before the runs share it

# run_one PROGRAM SHARDS INDEX: its output in $tmp/NAME.INDEX.log, its exit
# code in $tmp/NAME.INDEX.rc.
run_one() {
  local exe=$1 n=$2 i=$3 name dir rc=0 start=$SECONDS
  name=$(basename "$exe" .exe)
  dir=$tmp/$name.$i
  mkdir -p "$dir"
  start_fakes "$dir" >"$tmp/$name.$i.log" 2>&1 || { echo 1 >"$tmp/$name.$i.rc"; return; }
  (cd "$win/tests" && QELPUSH_FAKES=$fakes_line GTEST_TOTAL_SHARDS=$n GTEST_SHARD_INDEX=$i \
     timeout 180 "$wine" "$(basename "$exe")" --gtest_filter="$filter" --gtest_color=no 2>&1) \
     | tr -d '\r' >>"$tmp/$name.$i.log" || rc=$?
  stop_fakes
  echo "$((SECONDS - start))" >"$tmp/$name.$i.took"
  echo "$rc" >"$tmp/$name.$i.rc"
}

programs=("$win"/tests/test_*.exe)
[[ -e "${programs[0]}" ]] || { echo "no test programs in $win/tests" >&2; exit 2; }
# Every name left out must still name a test: a renamed one would
# otherwise run again unnoticed, or a removed one stay listed.
for exe in "${programs[@]}"; do
  (cd "$win/tests" && "$wine" "$(basename "$exe")" --gtest_list_tests) 2>&1 | tr -d '\r' >>"$tmp/list"
done
listed=$(awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }' "$tmp/list")
stale=0
for t in "${left_out[@]}"; do
  grep -qxF "$t" <<<"$listed" || { echo "FAIL: $t is left out under Wine but no program has it" >&2; stale=1; }
done

t0=$SECONDS
for exe in "${programs[@]}"; do
  name=$(basename "$exe" .exe)
  n=${shards[$name]:-1}
  for ((i = 0; i < n; i++)); do
    while (( $(jobs -rp | wc -l) >= jobs )); do wait -n || true; done
    run_one "$exe" "$n" "$i" &
    running+=($!)
  done
done
wait || true
running=()

passed=0 failed=0
for log in "$tmp"/*.log; do
  base=${log%.log}
  rc=$(cat "$base.rc" 2>/dev/null || echo 1)
  # "[       OK ] Suite.Name (12 ms)"; a failure's own line ends with its time too.
  p=$(grep -c '^\[       OK \] .* ([0-9]* ms)$' "$log" || true)
  f=$(grep -c '^\[  FAILED  \] .* ([0-9]* ms)$' "$log" || true)
  # A program that crashed, hung or failed outside a test fails once more.
  if [[ "$rc" != 0 && "$f" == 0 ]] || ! grep -q '^\[==========\] .* ran\.' "$log"; then
    f=$((f + 1))
    [[ "$rc" == 124 ]] && echo "(timed out after 180 s$(grep -q '^\[==========\] .* ran\.' "$log" && echo ', after its last test'))" >>"$log"
  fi
  passed=$((passed + p))
  failed=$((failed + f))
  echo "$( ((f)) && echo FAIL || echo ok ) $(basename "$base"): $p passed, $f failed in $(cat "$base.took" 2>/dev/null || echo '?') s"
  if ((f)); then
    echo "---- $(basename "$base") (exit $rc):"
    grep -v '^\[       OK \]\|^\[ RUN      \]' "$log" | tail -n 80
  fi
done
failed=$((failed + stale))
echo "units under Wine: $passed passed, $failed failed, ${#left_out[@]} left out (in $((SECONDS - t0)) s)"
((failed == 0))
