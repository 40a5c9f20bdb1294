# shellcheck shell=bash
# The loopback service port a test-hooks build folder was configured with is one port for every suite that
# starts a sandbox or a fake service there (its interface calls that URL). Sourced by those suites:
#   service_port_of BUILD_DIR   prints the port of the build's loopback service URL (nothing when it has none)
#   service_port_lock BUILD_DIR holds, until the calling shell ends, a lock named after that port, waiting
#                               while another suite holds it, so suites that run at once take turns on it.
# A process of its own holds the lock (flock) and is killed when the calling shell ends, however it ends; the
# suite's own children do not inherit it, so none that outlives the suite can keep the port locked.

service_port_of() {
  local url
  url=$(sed -n 's/^TESSORA_API_BASE_URL:[A-Z]*=//p' "$1/CMakeCache.txt" 2>/dev/null | head -n1)
  [[ "$url" =~ ^http://127\.0\.0\.1:([0-9]+)/?$ ]] && printf '%s\n' "${BASH_REMATCH[1]}"
  return 0
}

service_port_lock() {
  local port lock ready holder
  port=$(service_port_of "$1")
  [[ -n "$port" ]] || return 0
  lock="${TMPDIR:-/tmp}/tessora-service-port-$port.lock"
  ready=$(mktemp)
  setpriv --pdeathsig KILL -- python3 -c '
import fcntl, os, signal, sys, time
lock, port, ready = sys.argv[1:]
fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o666)
try:
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
except BlockingIOError:
    print(f"   waiting for another suite that uses service port {port} ({lock})", flush=True)
    # A hang guard, not a pause: the lock is taken as soon as the other suite ends.
    end = time.monotonic() + 3600
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            if time.monotonic() > end:
                sys.exit(f"service port {port} stayed locked for an hour ({lock})")
            time.sleep(0.2)
with open(ready, "w") as f:
    f.write("held")
signal.pause()' "$lock" "$port" "$ready" </dev/null &
  holder=$!
  until [[ -s "$ready" ]]; do
    kill -0 "$holder" 2>/dev/null || { rm -f "$ready"; echo "FAIL: could not lock service port $port" >&2; exit 1; }
    sleep 0.1
  done
  rm -f "$ready"
}
