#!/usr/bin/env bash
# The desktop program's real window through WebKitWebDriver, against build/release (scripts/test builds it
# with test hooks first), under a private display and session bus.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
program=${TESSORA_DESKTOP_PROGRAM:-$root/build/release/desktop/tessora-sync}
if [[ ! -x "$program" ]]; then
  if compgen -G "$root/desktop/program/*.cpp" >/dev/null; then
    echo "90-desktop: $program is not built" >&2
    exit 1
  fi
  echo "90-desktop: the program has no sources yet; nothing to run"
  exit 0
fi
export TESSORA_DESKTOP_PROGRAM=$program
# The window tests serve the fake service on the build's service port: held while they run.
# shellcheck source=scripts/lib/service-port-lock.sh
source "$root/scripts/lib/service-port-lock.sh"
service_port_lock "$(dirname "$(dirname "$program")")"
cd "$root/ui"
"$root/scripts/with-display" node --test --test-concurrency=1 e2e-desktop/
