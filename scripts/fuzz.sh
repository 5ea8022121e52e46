#!/usr/bin/env bash
# Fuzzes with libFuzzer when clang is present: "records" (the JSON reader and the request
# readers) and "guide" (the guide file reader).
# Usage: scripts/fuzz.sh [seconds] [records|guide|all]   (defaults 60 and all; the time is
# per target). Findings and the grown corpora go to build/fuzz/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
which="${2:-all}"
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
flags=(-std=c++2b -Wno-builtin-macro-redefined -D__cpp_concepts=202002L -g -O1
       -fsanitize=fuzzer,address,undefined -ffp-contract=off -I"$root")

if [[ "$which" == all || "$which" == records ]]; then
  mkdir -p "$out/corpus"
  "$cxx" "${flags[@]}" \
    "$root/tests/fuzz/records_fuzz.cpp" "$root"/core/json/*.cpp "$root/core/error.cpp" \
    "$root/core/model_kind.cpp" "$root/core/render_request.cpp" "$root/core/stored_guide.cpp" \
    "$root/core/track_request.cpp" "$root/core/track_event.cpp" "$root/core/guide_artifact.cpp" \
    -o "$out/records_fuzz"
  (cd "$out" && ./records_fuzz -max_total_time="$seconds" -max_len=4096 corpus "$root/tests/fixtures/fuzz_records")
fi

if [[ "$which" == all || "$which" == guide ]]; then
  mkdir -p "$out/guide_corpus"
  "$cxx" "${flags[@]}" \
    "$root/tests/fuzz/guide_fuzz.cpp" "$root/engine/guided/guide.cpp" "$root"/core/json/*.cpp \
    "$root/core/error.cpp" "$root/core/utf8.cpp" "$root/engine/preparation/half_float.cpp" \
    "$root/engine/catalogue/digest.cpp" "$root/platform/file_io.cpp" "$root/platform/noreplace_rename.cpp" \
    -lcrypto -o "$out/guide_fuzz"
  (cd "$out" && ./guide_fuzz -max_total_time="$seconds" -max_len=8192 -dict="$root/tests/fuzz/guide.dict" \
     guide_corpus "$root/tests/fixtures/fuzz_guides")
fi
