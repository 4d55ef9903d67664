# Sourced by the Windows test scripts and scripts/windows.sh: Wine and the
# fakes, which Node runs on this machine (on 127.0.0.1) for the Windows
# processes under Wine to reach.

# wine64 (Debian installs it in Wine's library folder) into $wine.
find_wine() {
  wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
  [[ -x "$wine" ]] || { echo "wine64 is missing (apt-get install wine64 wine)" >&2; return 2; }
  export WINEDEBUG=${WINEDEBUG:--all}
}

# A path of this machine as Wine's Z: drive shows it.
wine_path() { local p=$1; echo "Z:${p//\//\\}"; }

# start_fakes DIR: the fakes in the background, their pid in $fakes_pid and
# their first line (ports, CA file, keys) in $fakes_line; stop_fakes ends
# them. Their stdin is a FIFO held open by themselves, so they end on
# SIGTERM (or by themselves after 10 minutes), not when this shell's input
# closes.
start_fakes() {
  local dir=$1 root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  command -v node >/dev/null || { echo "node is missing (apt-get install nodejs)" >&2; return 2; }
  mkfifo "$dir/fakes.in"
  node "$root/tools/fakes/fake_push_services.js" --max-seconds 600 <>"$dir/fakes.in" >"$dir/fakes.out" 2>&1 &
  fakes_pid=$!
  local _
  for _ in $(seq 100); do grep -q '}$' "$dir/fakes.out" 2>/dev/null && break; sleep 0.1; done
  fakes_line=$(head -1 "$dir/fakes.out")
  [[ "$fakes_line" == "{"* ]] || { cat "$dir/fakes.out" >&2; echo "the fakes did not start" >&2; stop_fakes; return 1; }
}

stop_fakes() {
  if [[ -n "${fakes_pid:-}" ]]; then
    kill "$fakes_pid" 2>/dev/null || true
    wait "$fakes_pid" 2>/dev/null || true
    fakes_pid=
  fi
}
