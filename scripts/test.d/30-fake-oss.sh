#!/usr/bin/env bash
# The test peers' own checks: the fake OSS against the vendor's client, the fake service's STS route.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/scripts/deps/fake-oss.sh"
cd "$root/tests/peers"
node --test fake-oss/test/ fake-service/test/
