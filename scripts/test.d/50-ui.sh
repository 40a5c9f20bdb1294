#!/usr/bin/env bash
# The interface: install from the lock file, type check, unit and component tests, and the browser suite
# (Debian's chromium against the built interface; each suite builds the interface into its own folder, the
# shipped mode included). Two browser suites run at once: each waits on its peers and its browser most of
# the time, and every suite takes its own ports and folders.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/scripts/deps/ui.sh"
cd "$root/ui"
npm run --silent typecheck
npx vitest --run
node --test --test-concurrency=2 e2e/
