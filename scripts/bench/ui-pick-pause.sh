#!/usr/bin/env bash
# Pause all while a pick of many files is still being handed to the core, through the interface and the
# real core (tessora-bridge, moto behind the fault proxy, the fake service): the upload-rows suite of ui/e2e
# at full size. Prints how many tasks the core had made and paused, and when, after the click, and the time
# until every file has a task again after Continue All.
#   scripts/bench/ui-pick-pause.sh           # 5,000 files
#   scripts/bench/ui-pick-pause.sh 2000      # another size
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
files=${1:-5000}
cd "$root/ui"
TESSORA_PICK_FILES=$files node --test --test-name-pattern='Pause all during a pick' e2e/uploadRowsRealCore.test.mjs |
  grep -E '^# (pause all|continue all|pass|fail)|^not ok|did not happen'
