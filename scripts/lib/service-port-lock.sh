# shellcheck shell=bash
# The loopback service port a test-hooks build folder was configured with is one port for every suite that
# starts a sandbox or a fake service there (its interface calls that URL). Sourced by those suites:
#   service_port_of BUILD_DIR   prints the port of the build's loopback service URL (nothing when it has none)
#   service_port_lock BUILD_DIR holds, until the calling shell ends, a lock named after that port, waiting
#                               while another suite holds it, so suites that run at once take turns on it.
# The lock is an open file (flock), so it goes with the shell that took it, however that ends.

service_port_of() {
  local url
  url=$(sed -n 's/^TESSORA_API_BASE_URL:[A-Z]*=//p' "$1/CMakeCache.txt" 2>/dev/null | head -n1)
  [[ "$url" =~ ^http://127\.0\.0\.1:([0-9]+)/?$ ]] && printf '%s\n' "${BASH_REMATCH[1]}"
  return 0
}

service_port_lock() {
  local port lock
  port=$(service_port_of "$1")
  [[ -n "$port" ]] || return 0
  lock="${TMPDIR:-/tmp}/tessora-service-port-$port.lock"
  exec {service_port_lock_fd}>>"$lock"
  if ! flock -n "$service_port_lock_fd"; then
    echo "   waiting for another suite that uses service port $port ($lock)"
    # A hang guard, not a pause: the lock is taken as soon as the other suite ends.
    flock -w 3600 "$service_port_lock_fd" || { echo "FAIL: service port $port stayed locked for an hour" >&2; exit 1; }
  fi
}
