#!/usr/bin/env bash
# QelPushServer.dll exports by name exactly what the Linux library's version
# script exports: the same names, undecorated, nothing else (no symbol of a
# statically linked dependency).
#   bash tests/test_windows_exports.sh build-win/QelPushServer.dll
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dll=${1:?usage: $0 QelPushServer.dll}
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}

want=$(sed -n '/global:/,/local:/p' "$root/src/api/QelPushServer.map" |
       sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);.*/\1/p' | sort)
# The name pointer table: "[ordinal] name" lines after its heading.
have=$("$objdump" -p "$dll" |
       sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
       sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*\([^[:space:]]*\)$/\1/p' | sort)

if [[ -z "$want" ]]; then echo "no exports found in src/api/QelPushServer.map" >&2; exit 1; fi
if [[ "$want" == "$have" ]]; then
  echo "ok: $(wc -l <<<"$have") exports, as in src/api/QelPushServer.map"
  exit 0
fi
echo "FAIL: the exports of $dll differ from src/api/QelPushServer.map (< map, > DLL):" >&2
diff <(echo "$want") <(echo "$have") >&2 || true
exit 1
