#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time
# (default 30 s, all at once) from a copy of the seed corpus.
#   tests/fuzz/run.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-30}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQELPUSH_FUZZ=ON -DQELPUSH_TESTS=OFF >/dev/null
targets=(body_forms apns_other_params proto_paths endpoint json_message app_config)
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export UBSAN_OPTIONS="suppressions=$PWD/tests/fuzz/ubsan.supp:halt_on_error=1:print_stacktrace=1"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  cp tests/fuzz/corpus/"$t"/* "$work/$t/"
  (cd "$work" && "$OLDPWD/build-fuzz/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 \
     -artifact_prefix="$work/$t-" "$work/$t" >"$work/$t.log" 2>&1) &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz $t: $(grep -o 'number_of_executed_units: [0-9]*' "$work/$t.log" | cut -d' ' -f2) runs, no fault"
  else
    echo "fuzz $t: FAULT"; tail -n 60 "$work/$t.log"; failed=1
  fi
done
exit $failed
