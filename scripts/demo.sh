#!/usr/bin/env bash
# The main job: installs what is missing, builds the engine, makes a demo bundle (the Linux
# ONNX Runtime library and small generated stand-in models with the real tensor names and
# shapes, pinned by a test catalogue), renders a clip from a prompt and says where the WAV
# and its receipt are.
#   bash scripts/demo.sh ["prompt"] [seed]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
prompt="${1:-warm analog synth pads with a slow evolving melody}"
seed="${2:-42}"

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target tamberlin_engine tamberlin_engine_testcat

demo="$root/build/demo"
rm -rf "$demo"
mkdir -p "$demo/bundle/runtime" "$demo/models" "$demo/out"
cp third_party/onnxruntime/lib/libonnxruntime.so "$demo/bundle/runtime/libonnxruntime.so"
generator="$root/tests/fixtures/make_render_models.py"
/usr/bin/python3 "$generator" models "$demo/models"
pipeline="$(/usr/bin/python3 "$generator" catalogue "$demo/bundle" "$demo/models" "$demo/catalogue.json")"

/usr/bin/python3 - "$demo" "$pipeline" "$prompt" "$seed" >"$demo/request.json" <<'PY'
import json, sys
demo, pipeline, prompt, seed = sys.argv[1:]
print(json.dumps({
    "schema": "tamberlin.native-request/1", "model": "small-music",
    "model_directory": demo + "/models", "pipeline_id": pipeline, "prompt": prompt,
    "seed": int(seed), "seconds": 20, "output": demo + "/out/clip.wav",
    "receipt": demo + "/out/clip.receipt.json", "profile_prefix": demo + "/out/profile.json",
    "reference_cpu": True}))
PY

echo "Rendering \"$prompt\" (seed $seed) with the stand-in models:"
printf 'start\n' | TAMBERLIN_TEST_CATALOGUE="$demo/catalogue.json" \
  "$root/build/tests/tamberlin_engine_testcat" --bundle "$demo/bundle" --request "$demo/request.json" |
  cut -c1-160
echo
echo "WAV:     $demo/out/clip.wav"
echo "Receipt: $demo/out/clip.receipt.json"
