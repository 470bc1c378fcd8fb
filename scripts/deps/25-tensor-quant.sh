#!/usr/bin/env bash
# Installs the GGUF oracles of the quantised-tensor tests (@huggingface/gguf
# and node-llama-cpp, pinned) into tools/llama_oracle/node_modules. Quiet,
# and quick when already done. The quantize tool is built from the bundle
# the package carries by the tests themselves (tools/llama_oracle/build_quantize.sh).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir="$root/tools/llama_oracle"

if ! command -v npm >/dev/null 2>&1; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

stamp="$dir/node_modules/.installed-lock.json"
if [ -f "$stamp" ] && cmp -s "$stamp" "$dir/package-lock.json"; then
  exit 0
fi
# The prebuilt processor binaries come inside the npm packages; nothing else
# may be downloaded.
(cd "$dir" && NODE_LLAMA_CPP_SKIP_DOWNLOAD=true npm ci --no-audit --no-fund --loglevel=error >/dev/null)
cp "$dir/package-lock.json" "$stamp"
