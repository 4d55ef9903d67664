#!/usr/bin/env bash
# qelpush.exe demo under Wine against fakes that Node runs here on
# 127.0.0.1 must print what the Linux qelpush demo prints: the same requests,
# answers and reports for every case (APNs, FCM HTTP v1, Huawei, Umeng, FCM
# legacy), the same token-request count and verdict. Only Umeng's signatures
# differ, as they sign the time of sending.
#   bash tests/test_windows_demo.sh WINDOWS-BUILD LINUX-BUILD
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
win=$(cd "${1:?usage: $0 WINDOWS-BUILD LINUX-BUILD}" && pwd)
linux=$(cd "${2:?usage: $0 WINDOWS-BUILD LINUX-BUILD}" && pwd)
source "$here/test_windows_lib.sh"
find_wine
[[ -f "$win/qelpush.exe" ]] || { echo "no qelpush.exe in $win" >&2; exit 2; }
[[ -x "$linux/qelpush" ]] || { echo "no qelpush in $linux" >&2; exit 2; }

tmp=$(mktemp -d)
cleanup() { stop_fakes; rm -rf "$tmp"; }
trap cleanup EXIT

# From the first case on; the signature's value masked.
cases() { tr -d '\r' | sed -n '/^== /,$p' | sed -E 's/sign=[0-9a-f]{32}/sign=(signature)/'; }

"$linux/qelpush" demo >"$tmp/linux.out" 2>&1 || { cat "$tmp/linux.out" >&2; echo "FAIL: the Linux demo failed" >&2; exit 1; }
start_fakes "$tmp"
rc=0
(cd "$win" && QELPUSH_FAKES=$fakes_line timeout 120 "$wine" qelpush.exe demo) >"$tmp/win.out" 2>&1 || rc=$?
stop_fakes

same=1
diff <(cases <"$tmp/linux.out") <(cases <"$tmp/win.out") >"$tmp/diff" || same=0
if [[ "$rc" == 0 && "$same" == 1 ]] && grep -q '^every case came out as expected$' "$tmp/linux.out"; then
  echo "ok: qelpush.exe demo under Wine printed every case as on Linux ($(grep -c '^  report   msg' "$tmp/win.out") reports)"
  exit 0
fi
tr -d '\r' <"$tmp/win.out" >&2
echo "FAIL: qelpush.exe demo under Wine (exit $rc) differs from the Linux demo (< Linux, > Windows):" >&2
cat "$tmp/diff" >&2
exit 1
