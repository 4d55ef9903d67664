#!/usr/bin/env bash
# Builds and runs every test: the normal build, then AddressSanitizer with
# UndefinedBehaviorSanitizer, then ThreadSanitizer, each in its own folder,
# then every fuzz target for 30 s (clang, libFuzzer).
#   scripts/test.sh           all of it
#   scripts/test.sh --quick   the normal build only
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
variants=("build:")
if [ "${1:-}" != "--quick" ]; then
  variants+=("build-asan:address" "build-tsan:thread")
fi

for v in "${variants[@]}"; do
  dir=${v%%:*}
  san=${v#*:}
  echo "=== ${dir} (sanitizer: ${san:-none}) ==="
  cmake -S . -B "$dir" -DQELPUSH_SANITIZE="$san" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j"$jobs"
  # Any sanitizer report fails the test that produced it.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir "$dir" -j"$jobs" --output-on-failure
done

if [ "${1:-}" != "--quick" ]; then
  echo "=== fuzzing ==="
  bash tests/fuzz/run.sh "${QELPUSH_FUZZ_SECONDS:-30}"
fi
