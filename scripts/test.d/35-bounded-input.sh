#!/usr/bin/env bash
# tessora-headless and oversized requests: a 100 MB request line is answered with an error, the host goes on
# with the next request, and its peak memory stays under 300 MiB; so does a line just under the request
# limit packed with small numbers (the JSON reader's value limit); seven batch lines over the batch limit sent
# at once are refused one after the other (the host reads no further while its budget of request text in
# flight is held) with peak memory under 160 MiB, and seven batch lines under it are served one after the
# other (under 96 MiB). Uses the release build scripts/test made.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exec python3 "$root/scripts/test.d/bounded_input.py" "${TESSORA_BOUNDED_INPUT_BUILD:-$root/build/release}"
