#!/usr/bin/env bash
# A folder of many small files through the interface and the real core (tessora-bridge, moto behind the
# fault proxy, the fake service): the registration suite of ui/e2e at full size. Prints the counts of
# completed tasks, registrations, files missing and files registered twice, and the time from the click.
#   scripts/bench/ui-registration.sh            # 2,000 files
#   scripts/bench/ui-registration.sh 5000       # another size
#   scripts/bench/ui-registration.sh 2000 --load   # beside stress-ng --cpu $(nproc), ended when done
#   scripts/bench/ui-registration.sh 2000 --restart quit   # tessora-bridge ended (SIGTERM) once a twentieth of
#   scripts/bench/ui-registration.sh 2000 --restart kill   # the files are registered (SIGKILL), started again
#                                                          # on the same HOME; counts after the new start
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
files=2000
load=
restart=
while [ $# -gt 0 ]; do
  case "$1" in
    --load) load=1 ;;
    --restart)
      restart=${2:-}
      shift
      if [ "$restart" != quit ] && [ "$restart" != kill ]; then
        echo "--restart takes quit or kill" >&2
        exit 2
      fi
      ;;
    *) files=$1 ;;
  esac
  shift
done
stress=
if [ -n "$load" ]; then
  stress-ng --cpu "$(nproc)" --timeout 1800s >/dev/null 2>&1 &
  stress=$!
fi
finish() { if [ -n "$stress" ]; then kill "$stress" 2>/dev/null || true; fi; }
trap finish EXIT
cd "$root/ui"
if [ -n "$restart" ]; then
  TESSORA_RESTART_FILES=$files node --test --test-name-pattern="cut by a $restart while" e2e/uploadsRegistrationRealCore.test.mjs |
    grep -E '^# (quit|kill) cut:|^# (pass|fail)|^not ok|did not happen|registered twice|one registration per file'
else
  TESSORA_REGISTRATION_FILES=$files node --test --test-name-pattern='small files:' e2e/uploadsRegistrationRealCore.test.mjs |
    grep -E '^# (registration:|pass|fail)|^not ok|did not happen'
fi
