#!/usr/bin/env bash
# Checks that no include climbs the source folders' layers
# (tools/dev/check-layers.sh), then builds and runs every test: the normal
# build, then AddressSanitizer with UndefinedBehaviorSanitizer, then
# ThreadSanitizer, then the normal build against libcurl 8.14, each in its
# own folder, then the Windows build and its tests under Wine
# (scripts/windows.sh check), then every fuzz target for 30 s (clang,
# libFuzzer).
#   scripts/test.sh           all of it
#   scripts/test.sh --quick   the normal build only
# Every stage runs even when an earlier one failed; the last line counts the
# tests that ran ("N passed, M failed") and the exit code is 1 when anything
# failed. A stage's whole output is kept in build-logs/NAME.log.
set -uo pipefail
cd "$(dirname "$0")/.."
quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

jobs=$(nproc)
logs=$PWD/build-logs
mkdir -p "$logs"
passed=0 failed=0 n_stage=0
failed_stages=()
summary=()

# stage NAME "usual time" command...
# Runs the command with its output in build-logs/NAME.log and prints one line
# when it starts and one when it ends. A command may write "PASSED FAILED" to
# $STAGE_COUNTS to count its tests; otherwise the stage counts as one.
stage() {
  local name=$1 usual=$2
  shift 2
  n_stage=$((n_stage + 1))
  local log="$logs/$name.log" counts="$logs/$name.counts" start=$SECONDS rc
  rm -f "$counts"
  echo "[$n_stage] $name: started (usually $usual)"
  STAGE_COUNTS=$counts STAGE_LOG=$log "$@" >"$log" 2>&1
  rc=$?
  local p=0 f=0
  if [ -s "$counts" ]; then
    read -r p f <"$counts"
  elif [ $rc -eq 0 ]; then
    p=1
  fi
  # A failing command fails its stage even when it counted no failed test.
  [ $rc -ne 0 ] && [ "$f" -eq 0 ] && f=1
  passed=$((passed + p))
  failed=$((failed + f))
  local took="$((SECONDS - start)) s"
  if [ $rc -eq 0 ]; then
    echo "[$n_stage] $name: passed in $took ($p passed)"
    summary+=("$name: passed ($p)")
  else
    echo "[$n_stage] $name: FAILED in $took ($p passed, $f failed); from its log $log:"
    stage_failure_lines "$log" | tail -n 150 | sed 's/^/    /'
    failed_stages+=("$name")
    summary+=("$name: FAILED ($p passed, $f failed)")
  fi
}

# What a failed stage shows: its log without the lines of passed tests.
stage_failure_lines() {
  grep -v -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed ' "$1"
}

# build_and_test DIR SANITIZER [CMAKE-ARGS...]: configure, build, run CTest;
# counts its tests. A new stage is one line, e.g.
#   stage tests-other "1 min" build_and_test build-other "" -DSOME_OPTION=ON
build_and_test() {
  local dir=$1 san=$2
  shift 2
  cmake -S . -B "$dir" -DQELPUSH_SANITIZE="$san" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" || return 1
  cmake --build "$dir" -j"$jobs" || return 1
  # Any sanitizer report fails the test that produced it.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir "$dir" -j"$jobs" --output-on-failure | tee "$STAGE_LOG.ctest"
  local rc=${PIPESTATUS[0]}
  # "97% tests passed, 3 tests failed out of 100"
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$STAGE_LOG.ctest" | tail -n 1)
  rm -f "$STAGE_LOG.ctest"
  if [ -n "$line" ]; then
    local f total
    f=$(sed -E 's/.*, ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    echo "$((total - f)) $f" >"$STAGE_COUNTS"
  fi
  return "$rc"
}

# fuzz SECONDS: every fuzz target; each one counts as a test.
fuzz() {
  bash tests/fuzz/run.sh "$1" | tee "$STAGE_LOG.fuzz"
  local rc=${PIPESTATUS[0]}
  local p f
  p=$(grep -c -E '^fuzz [a-z_]+: .* no fault$' "$STAGE_LOG.fuzz")
  f=$(grep -c -E '^fuzz [a-z_]+: FAULT' "$STAGE_LOG.fuzz")
  rm -f "$STAGE_LOG.fuzz"
  echo "$p $f" >"$STAGE_COUNTS"
  return "$rc"
}

# curl8: the normal build against libcurl 8.14 unpacked from Debian's
# bookworm-backports into a private prefix (kept outside the checkout, so
# only the first run downloads it); the system's libcurl is not touched.
curl8() {
  local prefix lib
  prefix=$(bash scripts/curl-8.14.sh) || return 1
  lib=$prefix/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
  build_and_test build-curl8 "" -DCMAKE_PREFIX_PATH="$prefix/usr" \
    -DCURL_INCLUDE_DIR="$(dirname "$lib")/../include/$(basename "$lib")" \
    -DCURL_LIBRARY="$lib/libcurl.so" -DCMAKE_BUILD_RPATH="$lib"
}

# Usual times: measured with 15 cores; this machine has $jobs.
echo "usual times below are for 15 cores; this machine has $jobs"
stage install-deps "a few seconds; 1-2 min on a bare system" bash scripts/install-deps.sh
stage layers "under a second" bash tools/dev/check-layers.sh
stage tests "1 min" build_and_test build ""
if [ $quick -eq 0 ]; then
  stage tests-asan "2 min" build_and_test build-asan address
  stage tests-tsan "1-2 min" build_and_test build-tsan thread
  stage tests-curl8 "1 min; a first run downloads libcurl 8.14 first" curl8
  # The fakes' Linux side (qelpush, the Linux demo) from the normal build.
  stage windows "1 min; a first run builds the Windows dependencies first: 5-6 min" \
    env QELPUSH_LINUX_BUILD="$PWD/build" bash scripts/windows.sh check
  fuzz_seconds=${QELPUSH_FUZZ_SECONDS:-30}
  stage fuzzing "$((fuzz_seconds + 20)) s: a clang build, then every target for ${fuzz_seconds} s at once" \
    fuzz "$fuzz_seconds"
fi

echo
for s in "${summary[@]}"; do echo "  $s"; done
if [ ${#failed_stages[@]} -gt 0 ]; then
  echo "failed stages: ${failed_stages[*]}"
fi
echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ ${#failed_stages[@]} -eq 0 ]
