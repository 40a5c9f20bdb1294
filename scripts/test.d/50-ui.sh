#!/usr/bin/env bash
# The interface: install from the lock file, type check, unit and component tests, and the browser suite
# (Debian's chromium against the built interface; each suite builds the interface into its own folder, the
# shipped mode included). Three browser suites run at once: each waits on its peers and its browser most of
# the time, and every suite takes its own ports (free ones, none fixed) and folders.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/scripts/deps/ui.sh"
cd "$root/ui"
npm run --silent typecheck
# vitest runs one worker fewer than there are processors: on two that is one file after the other, while
# most of its files wait on timers and the page's turns. At least two workers.
procs=$(nproc)
npx vitest --run --maxWorkers="$((procs > 2 ? procs - 1 : 2))"
node --test --test-concurrency=3 e2e/
