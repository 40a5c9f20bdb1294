#!/usr/bin/env bash
# scripts/run's sandbox keeps its data across runs: 50 files and a 64 MiB file uploaded through the core and
# registered, the program ended (SIGTERM, then SIGKILL in a second round), and each new scripts/run finds the
# sign-in accepted, every file registered once and listed, every object in S3 and every download identical;
# --new-sandbox starts empty and --stop-sandbox leaves nothing running (scripts/test.d/sandbox_kept.py).
# Uses the build folder scripts/test made (build/release, or TESSORA_RUN_TEST_BUILD).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
if [[ -z "${TESSORA_RUN_TEST_DISPLAY:-}" ]]; then
  exec scripts/with-display env TESSORA_RUN_TEST_DISPLAY=1 bash "$0" "$@"
fi
build=${TESSORA_RUN_TEST_BUILD:-build/release}
[[ "$(sed -n 's/^TESSORA_TEST_HOOKS:BOOL=//p' "$build/CMakeCache.txt" 2>/dev/null)" == ON ]] ||
  { echo "FAIL: $build is not a test-hooks build folder (scripts/test makes it first)" >&2; exit 1; }
# The build's service port is shared with the other suites that use the build's URLs: held for the suite;
# scripts/run waits for it should another process have it (a hang guard).
# shellcheck source=scripts/lib/service-port-lock.sh
source scripts/lib/service-port-lock.sh
service_port_lock "$build"
export TESSORA_RUN_PORT_WAIT=300
work=$(mktemp -d)
cleanup() {
  # Whatever the outcome, the sandbox of the throwaway HOME ends by pid.
  env -u XDG_STATE_HOME HOME="$work/home" python3 scripts/lib/sandbox.py --stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
echo "-- the sandbox keeps its data across runs"
/usr/bin/python3 scripts/test.d/sandbox_kept.py "$build" "$work"
echo "-- kept sandbox passed"
