#!/usr/bin/env bash
# Installs the interface's npm packages exactly as locked.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root/ui"
if [[ ! -d node_modules ]] || [[ package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund
fi
