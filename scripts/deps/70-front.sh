#!/usr/bin/env bash
# Installs the front end's npm packages when node_modules is missing or older than the lock.
set -euo pipefail
front="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../front" && pwd)"
stamp="$front/node_modules/.package-lock.json"
if [ -f "$stamp" ] && [ "$stamp" -nt "$front/package-lock.json" ]; then
  exit 0
fi
cd "$front"
npm ci --no-audit --no-fund --loglevel=error >/dev/null
