#!/usr/bin/env bash
# Writes the Qwen2.5-1.5B-shaped random-weight model once: F32 by our
# gguf_tool, then Q4_K_M by llama.cpp's own quantize tool (build_quantize.sh),
# into the user's cache folder, and prints the quantised file's path.
#   make_qwen_preset.sh GGUF_TOOL TOKENIZER_DIR
# TOKENIZER_DIR holds tokenizer.json and tokenizer_config.json.
set -euo pipefail
tool="${1:?gguf_tool path}"
tokenizer="${2:?tokenizer folder}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
quantize="$("$here/build_quantize.sh" native)"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/pictova/qwen2.5-1.5b-shaped"
out="$cache/Qwen2.5-1.5B-Instruct-Q4_K_M.gguf"
if [ -f "$out" ]; then
  echo "$out"
  exit 0
fi
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ ! -f "$out" ]; then
  "$tool" qwen2-preset "$cache/f32.gguf" "$tokenizer" >&2
  "$quantize" "$cache/f32.gguf" "$out.tmp" Q4_K_M "${PV_BUILD_JOBS:-4}" >"$cache/quantize.log" 2>&1 ||
    { tail -20 "$cache/quantize.log" >&2; rm -f "$cache/f32.gguf" "$out.tmp"; exit 1; }
  rm -f "$cache/f32.gguf"
  mv "$out.tmp" "$out"
fi
echo "$out"
