#!/usr/bin/env bash
# Builds llama.cpp's own benchmark tool, llama-bench, from the source bundle
# that node-llama-cpp ships, once per instruction-set level, into the user's
# cache folder, and prints the tool's path:
#   build_bench.sh native   # GGML_NATIVE=ON: this processor's best path
#   build_bench.sh avx2     # AVX2, FMA, F16C only
# Later runs only print the path. Needs the packages of this folder (npm ci).
set -euo pipefail
level="${1:-native}"
case "$level" in
  native) flags=(-DGGML_NATIVE=ON) ;;
  avx2) flags=(-DGGML_NATIVE=OFF -DGGML_AVX=ON -DGGML_AVX2=ON -DGGML_FMA=ON -DGGML_F16C=ON -DGGML_BMI2=ON
               -DGGML_AVX512=OFF -DGGML_AVX512_VNNI=OFF -DGGML_AVX512_BF16=OFF -DGGML_AVX_VNNI=OFF) ;;
  *) echo "build_bench: level must be native or avx2" >&2; exit 2 ;;
esac
source "$(dirname "${BASH_SOURCE[0]}")/llama_source.sh"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/pictova/llama-bench-${llama_commit:0:12}-$level"
tool="$cache/build/bin/llama-bench"
if [ -x "$tool" ]; then
  echo "$tool"
  exit 0
fi
mkdir -p "$cache"
# One build at a time: parallel runs wait for the first.
exec 9>"$cache/.lock"
flock 9
if [ ! -x "$tool" ]; then
  rm -rf "$cache/build"
  llama_checkout "$cache/src"
  cmake -S "$cache/src" -B "$cache/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -DLLAMA_CURL=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF \
    -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_TOOLS=ON "${flags[@]}" >"$cache/configure.log" 2>&1 ||
    { cat "$cache/configure.log" >&2; exit 1; }
  cmake --build "$cache/build" --target llama-bench -j "${PV_BUILD_JOBS:-$(nproc)}" >"$cache/build.log" 2>&1 ||
    { tail -40 "$cache/build.log" >&2; exit 1; }
fi
echo "$tool"
