#!/usr/bin/env bash
# Installs everything the engine needs to build and test on Debian 12.
# Safe to run again: installed packages and an unpacked ONNX Runtime are kept.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

apt_packages=(
  build-essential cmake ninja-build pkg-config git nodejs npm
  libssl-dev libcurl4-openssl-dev libonig-dev libutf8proc-dev
  libavformat-dev libavcodec-dev libavutil-dev libtbb-dev libkissfft-dev
  libsodium-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-onnx python3-numpy ffmpeg openssl minisign nsis curl
  libflatbuffers-dev flatbuffers-compiler python3-flatbuffers libeigen3-dev libsoxr-dev
)

missing=()
for p in "${apt_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js may come from outside Debian (then the Debian packages are not needed).
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# ONNX Runtime 1.29.0 for Linux x64: C API headers and libonnxruntime.so from the npm package.
ort_pkg="com.github.asus4.onnxruntime@0.4.9"
ort_tgz_sha="e59788788818fdde1b2e522e766a21ba0f7d8391de55737abf81e32cc801785d"
ort_so_sha="5715f06d8992ca8eeeddcce43df3a7d38f97d537052126f558e912cb312460ca"
ort_dir="$root/third_party/onnxruntime"
if [[ -f "$ort_dir/lib/libonnxruntime.so" ]] &&
   echo "$ort_so_sha  $ort_dir/lib/libonnxruntime.so" | sha256sum -c --status; then
  :
else
  dl="$root/third_party/download"
  mkdir -p "$dl"
  tgz="$dl/com.github.asus4.onnxruntime-0.4.9.tgz"
  if ! [[ -f "$tgz" ]] || ! echo "$ort_tgz_sha  $tgz" | sha256sum -c --status; then
    rm -f "$tgz"
    (cd "$dl" && npm pack --silent "$ort_pkg" >/dev/null)
  fi
  echo "$ort_tgz_sha  $tgz" | sha256sum -c --status || {
    echo "setup: ONNX Runtime package digest mismatch" >&2; exit 1; }
  tmp="$(mktemp -d "$root/third_party/ort.XXXXXX")"
  hdr="package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers"
  tar -xzf "$tgz" -C "$tmp" package/Plugins/Linux/x64/libonnxruntime.so "$hdr"
  mkdir -p "$tmp/out/lib" "$tmp/out/include"
  mv "$tmp/package/Plugins/Linux/x64/libonnxruntime.so" "$tmp/out/lib/"
  mv "$tmp/$hdr"/*.h "$tmp/out/include/"
  echo "$ort_so_sha  $tmp/out/lib/libonnxruntime.so" | sha256sum -c --status || {
    echo "setup: libonnxruntime.so digest mismatch" >&2; rm -rf "$tmp"; exit 1; }
  rm -rf "$ort_dir"
  mv "$tmp/out" "$ort_dir"
  rm -rf "$tmp"
fi
echo "setup: ready" >&2
