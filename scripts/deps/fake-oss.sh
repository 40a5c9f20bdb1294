#!/usr/bin/env bash
# Installs the fake OSS's own check dependency (the vendor's npm client), pinned by its lock file.
set -euo pipefail
dir=$(cd "$(dirname "$0")/../../tests/peers/fake-oss" && pwd)
if [[ ! -d "$dir/node_modules/ali-oss" ]] || [[ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]]; then
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
