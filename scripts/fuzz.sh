#!/usr/bin/env bash
# Fuzzes with libFuzzer when clang is present: "records" (the JSON reader and the request
# readers), "guide" (the guide file reader), "audio" (the readers of users' audio files: the
# MP4 box reader, the portable decoder and the system-decoder source) and "tflite" (the LiteRT
# layer: a model compiled and run once), each from its committed corpus in
# tests/fuzz/corpus/<target>/. The targets are those of tests/fuzz/CMakeLists.txt, built in
# build/fuzz with clang, AddressSanitizer and UndefinedBehaviorSanitizer.
# Usage: scripts/fuzz.sh [seconds] [records|guide|audio|tflite|all]   (defaults 60 and all;
# the time is per target). Findings and the grown corpora go to build/fuzz/. Every target
# runs even when another fails; the exit status is 1 when any failed to build or found a fault.
# CMAKE_BUILD_PARALLEL_LEVEL limits the build's jobs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
which="${2:-all}"
case "$which" in
  records|guide|audio|tflite) targets=("$which") ;;
  all)
    targets=(records guide audio)
    # The LiteRT target is there once its harness is.
    if [[ -f "$root/tests/fuzz/tflite_fuzz.cpp" ]]; then targets+=(tflite); fi ;;
  *) echo "fuzz: unknown target $which (records, guide, audio, tflite or all)" >&2; exit 2 ;;
esac
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "fuzz: the time must be whole seconds, not $seconds" >&2
  exit 2
fi
# std::expected of libstdc++ 12 needs clang 16 or later, told that its concepts are complete.
cxx=""
for c in clang++-18 clang++-17 clang++-16; do
  if command -v "$c" >/dev/null; then cxx="$c"; break; fi
done
if [[ -z "$cxx" ]]; then
  echo "fuzz: no clang++ 16 or later found (Debian: apt-get install clang-16 libclang-rt-16-dev), nothing to do" >&2
  exit 0
fi
cc="${cxx/clang++/clang}"
# clang passes the 8-lane vectors of the signal kernels between functions only with AVX.
out="$root/build/fuzz"

cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="-D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined -mavx2" \
  -DTAMBERLIN_SANITIZE=address,undefined -DTAMBERLIN_FUZZ=ON >/dev/null

failed=()
for target in "${targets[@]}"; do
  seeds="$root/tests/fuzz/corpus/$target"
  if [[ ! -d "$seeds" ]]; then
    echo "fuzz: $target: no corpus in $seeds" >&2
    failed+=("$target")
    continue
  fi
  echo "fuzz: building $target" >&2
  if ! cmake --build "$out" --target "${target}_fuzz"; then
    echo "fuzz: $target does not build" >&2
    failed+=("$target")
    continue
  fi
  options=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096)
  case "$target" in
    records) options+=(-max_len=4096) ;;
    guide) options+=(-max_len=8192 -dict="$root/tests/fuzz/guide.dict") ;;
    audio) options+=(-max_len=65536) ;;
    tflite) options+=(-max_len=65536) ;;
  esac
  # New inputs go to the first folder, the grown corpus; the committed seeds stay as they are.
  mkdir -p "$out/corpus/$target" "$out/findings/$target"
  echo "fuzz: running $target for $seconds s" >&2
  if ! (cd "$out" && LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0" \
        "$out/tests/fuzz/${target}_fuzz" "${options[@]}" -artifact_prefix="$out/findings/$target/" \
        "$out/corpus/$target" "$seeds"); then
    echo "fuzz: $target found a fault; its input is in $out/findings/$target/" >&2
    failed+=("$target")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${targets[*]}: no fault found" >&2
