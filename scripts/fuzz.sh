#!/usr/bin/env bash
# Fuzzes the JSON reader and the request readers with libFuzzer when clang is present.
# Usage: scripts/fuzz.sh [seconds]   (default 60). Findings and the grown corpus go to build/fuzz/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
# std::expected of libstdc++ 12 needs clang 16 or later, told that its concepts are complete.
cxx=""
for c in clang++-18 clang++-17 clang++-16; do
  if command -v "$c" >/dev/null; then cxx="$c"; break; fi
done
if [[ -z "$cxx" ]]; then
  echo "fuzz: no clang++ 16 or later found (Debian: apt-get install clang-16 libclang-rt-16-dev), nothing to do" >&2
  exit 0
fi
out="$root/build/fuzz"
mkdir -p "$out/corpus"
"$cxx" -std=c++2b -Wno-builtin-macro-redefined -D__cpp_concepts=202002L -g -O1 -fsanitize=fuzzer,address,undefined -ffp-contract=off -I"$root" \
  "$root/tests/fuzz/records_fuzz.cpp" "$root"/core/json/*.cpp "$root/core/error.cpp" \
  "$root/core/model_kind.cpp" "$root/core/render_request.cpp" "$root/core/stored_guide.cpp" \
  "$root/core/track_request.cpp" "$root/core/track_event.cpp" "$root/core/guide_artifact.cpp" \
  -o "$out/records_fuzz"
cd "$out"
./records_fuzz -max_total_time="$seconds" -max_len=4096 corpus "$root/tests/fixtures/fuzz_records"
