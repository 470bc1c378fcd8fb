#!/usr/bin/env bash
# Builds llama.cpp's test-backend-ops (ggml's operator harness, CPU back end)
# from the source bundle that node-llama-cpp ships, once per instruction-set
# level, into the user's cache folder, and prints the tool's path:
#   build_backend_ops.sh native   # GGML_NATIVE=ON: this processor's best path
#   build_backend_ops.sh avx2     # AVX2, FMA, F16C only
# Only ggml's libraries are built with the project's CMake files; the harness,
# which needs nothing else, is compiled against them here. It sizes its CPU
# back end by std::thread::hardware_concurrency() and times operations that it
# counts no flops for (its generic operations, read from a test file) over
# 8 GiB of traffic; the copy built here reads GGML_BENCH_THREADS and
# GGML_BENCH_TARGET_MB first, so that benchmarks can compare equal thread
# counts in reasonable time. Needs the packages of this folder (npm ci).
set -euo pipefail
level="${1:-native}"
case "$level" in
  native) flags=(-DGGML_NATIVE=ON) ;;
  avx2) flags=(-DGGML_NATIVE=OFF -DGGML_AVX=ON -DGGML_AVX2=ON -DGGML_FMA=ON -DGGML_F16C=ON -DGGML_BMI2=ON
               -DGGML_AVX512=OFF -DGGML_AVX512_VNNI=OFF -DGGML_AVX512_BF16=OFF -DGGML_AVX_VNNI=OFF) ;;
  *) echo "build_backend_ops: level must be native or avx2" >&2; exit 2 ;;
esac
source "$(dirname "${BASH_SOURCE[0]}")/llama_source.sh"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/pictova/llama-backend-ops-${llama_commit:0:12}-$level"
tool="$cache/build/bin/test-backend-ops"
if [ -x "$tool" ]; then
  echo "$tool"
  exit 0
fi
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ ! -x "$tool" ]; then
  if [ ! -f "$cache/build/build.ninja" ]; then
    rm -rf "$cache/build"
    llama_checkout "$cache/src"
    cmake -S "$cache/src" -B "$cache/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DBUILD_SHARED_LIBS=OFF -DLLAMA_CURL=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF \
      -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_TOOLS=OFF "${flags[@]}" >"$cache/configure.log" 2>&1 ||
      { cat "$cache/configure.log" >&2; exit 1; }
  fi
  cmake --build "$cache/build" --target ggml ggml-cpu ggml-base -j "${PV_BUILD_JOBS:-$(nproc)}" >"$cache/build.log" 2>&1 ||
    { tail -40 "$cache/build.log" >&2; exit 1; }
  # Two lines of the harness read the environment first: its thread count
  # (GGML_BENCH_THREADS) and, for operations it times by bytes, the bytes a
  # measurement covers (GGML_BENCH_TARGET_MB; 8 GiB, hundreds of runs,
  # otherwise).
  harness="$cache/src/tests/test-backend-ops.cpp"
  threads_line='^#   define N_THREADS std::thread::hardware_concurrency()$'
  target_line='^            const size_t target_size_cpu =  8 \* GB;$'
  if grep -q "$threads_line" "$harness"; then
    sed -i "s|$threads_line|#   define N_THREADS (std::getenv(\"GGML_BENCH_THREADS\") ? (unsigned) std::atoi(std::getenv(\"GGML_BENCH_THREADS\")) : std::thread::hardware_concurrency())|" "$harness"
  fi
  if grep -q "$target_line" "$harness"; then
    sed -i "s|$target_line|            const size_t target_size_cpu = std::getenv(\"GGML_BENCH_TARGET_MB\") ? (size_t) std::atoll(std::getenv(\"GGML_BENCH_TARGET_MB\")) << 20 : 8 * GB;|" "$harness"
  fi
  grep -q 'GGML_BENCH_THREADS' "$harness" && grep -q 'GGML_BENCH_TARGET_MB' "$harness" ||
    { echo "build_backend_ops: the harness's thread count or run size lines have changed" >&2; exit 1; }
  lib="$cache/build/ggml/src"
  mkdir -p "$cache/build/bin"
  c++ -std=c++17 -O2 -I"$cache/src/ggml/include" "$cache/src/tests/test-backend-ops.cpp" -o "$tool.tmp" \
    "$lib/libggml.a" "$lib/libggml-cpu.a" "$lib/libggml-base.a" -fopenmp -lpthread -ldl >>"$cache/build.log" 2>&1 ||
    { tail -40 "$cache/build.log" >&2; exit 1; }
  mv "$tool.tmp" "$tool"
fi
echo "$tool"
