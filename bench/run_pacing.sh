#!/usr/bin/env bash
# Pacing benchmark: `bench_pacing` (app 0, FCM HTTP v1) against the fake
# services, whose v1 endpoint keeps a quota of 3,000 messages a second in
# windows of 100 ms (429 RESOURCE_EXHAUSTED beyond it), 60,000 messages
# queued at once, with a retry policy of 10 requests, delays up to 10 s and
# a deadline of 300 s. Rows: this build (pacing), the same with a fixed
# ceiling of 90% of the quota (PushServer_SetPacing), and the plug-in as it was
# before pacing (a build of REV, default the last commit without it, loaded
# by the same program through LD_LIBRARY_PATH). The runs interleave, three of
# each; each figure is the median of three. The floor is count / quota (20 s).
#   bench/run_pacing.sh [--count N] [--quota PER_SECOND] [--baseline REV] [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."
count=60000
quota=3000
baseline=e2cbd6875ec6e29e72894569282da19422131f03
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --count) count=$2; shift 2 ;;
    --quota) quota=$2; shift 2 ;;
    --baseline) baseline=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh >/dev/null
# The machine may be shared: at most 4 build jobs.
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DQELPUSH_TESTS=OFF -DQELPUSH_BENCH=ON >/dev/null
cmake --build build-rel -j"$jobs" --target QelPushServer bench_pacing >/dev/null
b=build-rel/bench/bench_pacing

# The baseline's plug-in, built from its own tree (the checkout is not touched).
base_src=build-pacing-baseline/src
base_build=build-pacing-baseline/build
if [ ! -f "$base_build/.rev" ] || [ "$(cat "$base_build/.rev")" != "$baseline" ]; then
  rm -rf build-pacing-baseline
  mkdir -p "$base_src"
  git archive "$baseline" | tar -x -C "$base_src"
  cmake -S "$base_src" -B "$base_build" -DCMAKE_BUILD_TYPE=Release -DQELPUSH_TESTS=OFF >/dev/null
  cmake --build "$base_build" -j"$jobs" --target QelPushServer >/dev/null
  echo "$baseline" > "$base_build/.rev"
fi
base_lib=$(dirname "$(find "$base_build" -name 'libQelPushServer.so*' | head -n 1)")

declare -A lines
for r in $(seq "$runs"); do
  lines[paced]+="$("$b" --count "$count" --quota "$quota")"$'\n'
  lines[fixed]+="$("$b" --count "$count" --quota "$quota" --fixed $((quota * 9 / 10)))"$'\n'
  lines[baseline]+="$(LD_LIBRARY_PATH="$base_lib" "$b" --count "$count" --quota "$quota")"$'\n'
  echo "run $r of $runs done" >&2
done

# median KEY ROWS: the median of one figure over the runs.
median() {
  grep -o "$1=[0-9.]*" <<<"$2" | cut -d= -f2 | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'
}
floor=$(awk -v c="$count" -v q="$quota" 'BEGIN {printf "%.1f", c / q}')
echo "$count messages, quota $quota a second in 100 ms windows (floor ${floor} s); medians of $runs"
printf '%-34s %10s %10s %10s %8s %9s\n' row delivered requests "429s" "429 %" seconds
for k in paced fixed baseline; do
  case $k in
    paced) name="pacing (this build)" ;;
    fixed) name="pacing + SetPacing $((quota * 9 / 10))/s" ;;
    baseline) name="before pacing (${baseline:0:7})" ;;
  esac
  printf '%-34s %10s %10s %10s %8s %9s\n' "$name" "$(median delivered "${lines[$k]}")" \
    "$(median requests "${lines[$k]}")" "$(median limited "${lines[$k]}")" \
    "$(median share "${lines[$k]}")" "$(median seconds "${lines[$k]}")"
done
echo "each run:"
for k in paced fixed baseline; do sed "s/^/  $k: /" <<<"${lines[$k]%$'\n'}"; done
