#!/usr/bin/env bash
# The main job: installs what is missing, builds the engine, starts its service,
# performs the supervisor handshake and shuts it down again, showing each line.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tamberlin_engine
bundle="$root/build/demo-bundle"
mkdir -p "$bundle"
printf 'start\n{"command":"release"}\n{"command":"shutdown"}\n' |
  "$root/build/tamberlin_engine" --bundle "$bundle" --serve
