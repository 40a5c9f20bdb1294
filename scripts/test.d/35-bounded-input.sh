#!/usr/bin/env bash
# tessora-headless and oversized requests: a 100 MB request line is answered with an error, the host goes on
# with the next request, and its peak memory stays under 300 MiB; so does a line just under the request
# limit packed with small numbers (the JSON reader's value limit). Uses the release build scripts/test made.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec python3 "$root/scripts/test.d/bounded_input.py" "${TESSORA_BOUNDED_INPUT_BUILD:-$root/build/release}"
