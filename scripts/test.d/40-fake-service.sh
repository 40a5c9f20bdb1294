#!/usr/bin/env bash
# The fake service's own checks.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root/tests/peers/fake-service"
node --test test/
