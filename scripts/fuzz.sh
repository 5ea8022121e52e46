#!/usr/bin/env bash
# Fuzzes with libFuzzer when clang is present: "records" (the JSON reader and the request
# readers), "guide" (the guide file reader) and "audio" (the readers of users' audio files:
# the MP4 box reader, the portable decoder and the system-decoder source, from a seed corpus
# of tiny files that ffmpeg writes).
# Usage: scripts/fuzz.sh [seconds] [records|guide|audio|all]   (defaults 60 and all; the
# time is per target). Findings and the grown corpora go to build/fuzz/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
which="${2:-all}"
case "$which" in
  records|guide|audio|all) ;;
  *) echo "fuzz: unknown target $which (records, guide, audio or all)" >&2; exit 2 ;;
esac
# std::expected of libstdc++ 12 needs clang 16 or later, told that its concepts are complete.
cxx=""
for c in clang++-18 clang++-17 clang++-16; do
  if command -v "$c" >/dev/null; then cxx="$c"; break; fi
done
if [[ -z "$cxx" ]]; then
  echo "fuzz: no clang++ 16 or later found (Debian: apt-get install clang-16 libclang-rt-16-dev), nothing to do" >&2
  exit 0
fi
flags=(-std=c++2b -Wno-builtin-macro-redefined -D__cpp_concepts=202002L -g -O1
       -fsanitize=fuzzer,address,undefined -ffp-contract=off -I"$root")
out="$root/build/fuzz"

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

if [[ "$which" == all || "$which" == audio ]]; then
  seeds="$out/audio_seeds"
  mkdir -p "$out/audio_corpus" "$seeds"
  # Tiny files of every kind the readers meet: 50 ms of a tone, two channels.
  tone=(-f lavfi -i "sine=frequency=440:sample_rate=44100:duration=0.05" -ac 2)
  make_seed() { ffmpeg -nostdin -hide_banner -loglevel error -y "${tone[@]}" "${@:2}" "$seeds/$1"; }
  make_seed s16.wav -c:a pcm_s16le
  make_seed u8.wav -c:a pcm_u8
  make_seed f32.wav -c:a pcm_f32le
  make_seed ms.wav -c:a adpcm_ms
  make_seed ima.wav -c:a adpcm_ima_wav
  make_seed alaw.wav -c:a pcm_alaw
  make_seed tone.flac -c:a flac
  make_seed alac.m4a -c:a alac
  make_seed aac.m4a -c:a aac -b:a 32k
  make_seed faststart.m4a -c:a aac -b:a 32k -movflags +faststart
  make_seed tone.aac -c:a aac -b:a 32k
  make_seed tone.ogg -c:a libvorbis
  make_seed tone.mka -c:a flac
  make_seed tone.webm -c:a libvorbis
  make_seed tone.mp3 -c:a libmp3lame -b:a 32k
  make_seed tone.opus -c:a libopus -ar 48000
  make_seed s16be.mov -c:a pcm_s16be
  ffmpeg_libs=$(pkg-config --libs libavformat libavcodec libavutil)
  # The FFmpeg layer is linked in, so the decoders use it directly instead of loading the
  # module.
  # The resampler's 8-lane kernels need AVX for clang to pass vectors between functions.
  "$cxx" "${flags[@]}" -mavx2 \
    "$root/tests/fuzz/source_audio_fuzz.cpp" "$root"/core/*.cpp "$root"/core/json/*.cpp \
    "$root/platform/held_file.cpp" "$root/platform/file_io.cpp" "$root"/platform/ffmpeg/*.cpp \
    "$root/platform/ffmpeg_module.cpp" "$root/platform/dynamic_library.cpp" \
    "$root/platform/media_source.cpp" "$root/platform/memory.cpp" "$root/engine/track/source_audio.cpp" \
    "$root/engine/track/mf_audio_source.cpp" "$root/engine/track/mp4_priming.cpp" \
    "$root/engine/track/analysis_windows.cpp" "$root/dsp/resample.cpp" \
    $ffmpeg_libs -ltbb -lcrypto -ldl -o "$out/source_audio_fuzz"
  (cd "$out" && ./source_audio_fuzz -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=4096 -timeout=30 \
     audio_corpus "$seeds")
fi
