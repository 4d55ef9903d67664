#!/usr/bin/env bash
# The plug-in's folders are its layers, lowest first: util, net, message,
# providers, api. A file includes headers of its own folder (by bare name)
# and of lower folders (by folder/name) only; include/'s public headers and
# platform/ from anywhere. Prints every include that climbs, and fails then.
set -uo pipefail
cd "$(dirname "$0")/../.."
found=$(
  grep -nE '#include "(net|message|providers|api)/' src/util/*
  grep -nE '#include "(message|providers|api)/' src/net/*
  grep -nE '#include "(providers|api)/' src/message/*
  grep -nE '#include "api/' src/providers/*
  grep -rnE '#include "\.\./' src
)
if [ -n "$found" ]; then
  echo "includes that climb a layer:"
  echo "$found"
  exit 1
fi
echo "layers: no include climbs"
