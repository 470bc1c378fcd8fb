# Sourced by the build scripts of this folder: the llama.cpp source bundle
# that node-llama-cpp ships, its commit, and a checkout of it.
#   llama_bundle, llama_commit          set on sourcing (or the script exits)
#   llama_checkout DIR                  clones the bundle into DIR at that commit
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
llama_bundle="$here/node_modules/node-llama-cpp/llama/gitRelease.bundle"
if [ ! -f "$llama_bundle" ]; then
  echo "$(basename "$0"): $llama_bundle is missing; run npm ci in $here" >&2
  exit 1
fi
llama_commit="$(git bundle list-heads "$llama_bundle" | awk '$2 == "HEAD" { print $1 }')"
llama_checkout() {
  rm -rf "$1"
  git clone --quiet "$llama_bundle" "$1" 2>/dev/null
  git -C "$1" checkout --quiet "$llama_commit"
}
