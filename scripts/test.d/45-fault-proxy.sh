#!/usr/bin/env bash
# The fault proxy's own checks.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root/tests/peers/fault-proxy"
node --test test/
