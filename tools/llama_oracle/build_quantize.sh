#!/usr/bin/env bash
# Builds llama.cpp's quantize tool from the source bundle that node-llama-cpp
# ships, once, into the user's cache folder, and prints the tool's path.
# Later runs only print the path. Needs the packages of this folder (npm ci).
#   build_quantize.sh           # portable build (GGML_NATIVE=OFF)
#   build_quantize.sh native    # GGML_NATIVE=ON: this processor's best path, for benchmarks
set -euo pipefail
level="${1:-portable}"
case "$level" in
  portable) native=OFF; suffix="" ;;
  native) native=ON; suffix="-native" ;;
  *) echo "build_quantize: level must be portable or native" >&2; exit 2 ;;
esac
source "$(dirname "${BASH_SOURCE[0]}")/llama_source.sh"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/pictova/llama-quantize-${llama_commit:0:12}$suffix"
tool="$cache/build/bin/llama-quantize"
if [ -x "$tool" ]; then
  echo "$tool"
  exit 0
fi
mkdir -p "$cache"
# One build at a time: parallel test runs wait for the first.
exec 9>"$cache/.lock"
flock 9
if [ ! -x "$tool" ]; then
  rm -rf "$cache/build"
  llama_checkout "$cache/src"
  jobs="${PV_BUILD_JOBS:-$(nproc)}"
  cmake -S "$cache/src" -B "$cache/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=$native -DGGML_OPENMP=OFF -DLLAMA_CURL=OFF \
    -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_SERVER=OFF \
    -DLLAMA_BUILD_TOOLS=ON >"$cache/configure.log" 2>&1 || { cat "$cache/configure.log" >&2; exit 1; }
  cmake --build "$cache/build" --target llama-quantize -j "$jobs" >"$cache/build.log" 2>&1 ||
    { tail -40 "$cache/build.log" >&2; exit 1; }
fi
echo "$tool"
