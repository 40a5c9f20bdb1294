#!/usr/bin/env bash
# A folder of many small files through the interface and the real core (tessora-bridge, moto behind the
# fault proxy, the fake service): the registration suite of ui/e2e at full size. Prints the counts of
# completed tasks, registrations, files missing and files registered twice, and the time from the click.
#   scripts/bench/ui-registration.sh            # 2,000 files
#   scripts/bench/ui-registration.sh 5000       # another size
#   scripts/bench/ui-registration.sh 2000 --load   # beside stress-ng --cpu $(nproc), ended when done
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
files=${1:-2000}
load=${2:-}
stress=
if [ "$load" = "--load" ]; then
  stress-ng --cpu "$(nproc)" --timeout 1800s >/dev/null 2>&1 &
  stress=$!
fi
finish() { if [ -n "$stress" ]; then kill "$stress" 2>/dev/null || true; fi; }
trap finish EXIT
cd "$root/ui"
TESSORA_REGISTRATION_FILES=$files node --test --test-name-pattern='small files' e2e/uploadsRegistrationRealCore.test.mjs |
  grep -E '^# (registration:|pass|fail)|^not ok|did not happen'
