#!/usr/bin/env bash
# The Windows build under Wine: host_example.exe loads QelPushServer.dll with
# LoadLibrary and sends one FCM message to the fakes, which run natively on
# 127.0.0.1 (started from a Linux build's qelpush); the Windows process
# connects to them over TLS with the run's CA file. Then the same without a
# CA file: the Windows certificate store does not know that CA, so the
# message must fail verification (libcurl error 60) and not be delivered.
#   bash tests/test_windows_wine.sh WINDOWS-BUILD LINUX-BUILD
set -euo pipefail
win=$(cd "${1:?usage: $0 WINDOWS-BUILD LINUX-BUILD}" && pwd)
linux=$(cd "${2:?usage: $0 WINDOWS-BUILD LINUX-BUILD}" && pwd)
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
[[ -x "$wine" ]] || { echo "wine64 is missing (apt-get install wine64 wine)" >&2; exit 2; }
[[ -f "$win/host_example.exe" && -f "$win/QelPushServer.dll" ]] ||
  { echo "no host_example.exe and QelPushServer.dll in $win" >&2; exit 2; }
[[ -x "$linux/qelpush" ]] || { echo "no qelpush in $linux" >&2; exit 2; }

tmp=$(mktemp -d)
fakes=
cleanup() {
  if [[ -n "$fakes" ]]; then kill -INT "$fakes" 2>/dev/null || true; wait "$fakes" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
"$linux/qelpush" fake-services >"$tmp/fakes.out" 2>&1 &
fakes=$!
for _ in $(seq 100); do grep -q '^  CA file' "$tmp/fakes.out" && break; sleep 0.1; done
fcm=$(sed -n 's/^  fcm  *\(https:[^ ]*\)$/\1/p' "$tmp/fakes.out")
ca=$(sed -n 's/^  CA file  *\(.*\)$/\1/p' "$tmp/fakes.out")
[[ -n "$fcm" && -n "$ca" ]] || { cat "$tmp/fakes.out" >&2; echo "the fakes did not start" >&2; exit 1; }

export WINEPREFIX=${WINEPREFIX:-$tmp/wine} WINEDEBUG=${WINEDEBUG:--all}
cawin="Z:${ca//\//\\}"
failed=0
cd "$win"
if out=$(timeout 120 "$wine" host_example.exe QelPushServer.dll "$fcm" "$cawin" 2>&1) &&
   grep -q '^done: delivered' <<<"$out"; then
  echo "ok: delivered under Wine with the run's CA file"
else
  echo "$out" >&2
  echo "FAIL: not delivered under Wine with the run's CA file" >&2
  failed=1
fi
if ! out=$(timeout 120 "$wine" host_example.exe QelPushServer.dll "$fcm" 2>&1) &&
   grep -q '^done: not delivered' <<<"$out" && grep -q 'curlErrorCode - 60' <<<"$out"; then
  echo "ok: refused under Wine without a CA file (the certificate store does not know the run's CA)"
else
  echo "$out" >&2
  echo "FAIL: without a CA file the fake's certificate must be refused" >&2
  failed=1
fi
exit "$failed"
