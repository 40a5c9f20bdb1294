#!/usr/bin/env bash
# scripts/run and the desktop entry, each in a throwaway HOME under a private display:
#   1. the entry installed for a user makes the program the handler of "tessora-sync:" links (xdg-mime,
#      gio and xdg-open hand the link, as one argument, to the program named in Exec);
#   2. scripts/run's argument checks;
#   3. scripts/run's sandbox on a fresh HOME (the build folder scripts/test made, build/release): the peers
#      and the program come up, and however the program ends ("quit" in its tray menu, SIGTERM, a crash,
#      Ctrl-C at scripts/run) the program and the sandbox are gone afterwards while the peers stay up with
#      their data, and `scripts/run --stop-sandbox` then ends every peer recorded in the pid file;
#   4. scripts/run run again: three runs in a row, each started as soon as the one before has quit (the later
#      ones on the kept peers), and one started while another process holds the service port for a moment,
#      all come up on the build's own service port without building anything (the time each took to come up
#      is printed, not judged).
# The build's service port is shared with the other suites that use the build's URLs: the suite holds its
# lock (scripts/lib/service-port-lock.sh), and where it must bind that port itself it waits while another
# process (a connection's local end, a listener of a test elsewhere on the machine) has it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
if [[ -z "${TESSORA_RUN_TEST_DISPLAY:-}" ]]; then
  exec scripts/with-display env TESSORA_RUN_TEST_DISPLAY=1 bash "$0" "$@"
fi

build=${TESSORA_RUN_TEST_BUILD:-build/release}
# shellcheck source=scripts/lib/service-port-lock.sh
source scripts/lib/service-port-lock.sh
service_port_lock "$build"
# scripts/run waits for a busy service port this long before it takes another one (a hang guard).
export TESSORA_RUN_PORT_WAIT=300
work=$(mktemp -d)
run_pid=""
panel_pid=""
holder_pid=""
homes=()
cleanup() {
  if [[ -n "$run_pid" ]]; then
    kill "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
  # The kept peers of every HOME used, by pid.
  for h in "${homes[@]}"; do
    as_user "$h" python3 scripts/lib/sandbox.py --stop >/dev/null 2>&1 || true
  done
  [[ -z "$holder_pid" ]] || kill "$holder_pid" 2>/dev/null || true
  [[ -z "$panel_pid" ]] || kill "$panel_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Runs "$@" until it succeeds or $1 seconds pass (a hang guard for a loaded machine, not a pause).
wait_until() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.05
  done
}
# A fresh user: only HOME, the per-user directories derived from it.
fresh_user=(env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_CURRENT_DESKTOP
  -u BROWSER)
as_user() {
  local home=$1
  shift
  "${fresh_user[@]}" HOME="$home" "$@"
}
# as_user for a program started in the background: the subshell becomes the program, so that $! is its pid
# and the clean-up's kill reaches it (a scripts/run still building would otherwise go on to start a sandbox).
as_user_exec() {
  local home=$1
  shift
  exec "${fresh_user[@]}" HOME="$home" "$@"
}

echo "-- desktop entry and link handler"
link='tessora-sync://login?code=abc&next=%2Forg'
# program folder | the openers that must hand the link over (xdg-open's fallback cannot read a quoted Exec)
entries=(
  "programs|gio xdg-open"
  "my programs|gio"
)
for e in "${entries[@]}"; do
  IFS='|' read -r folder openers <<<"$e"
  home="$work/entry-home-${folder// /-}"
  mkdir -p "$home/$folder"
  stub="$home/$folder/tessora-sync"
  printf '#!/bin/sh\nprintf "%%s|" "$#" "$@" >>"%s/args"\necho >>"%s/args"\n' "$home" "$home" >"$stub"
  chmod +x "$stub"
  as_user "$home" scripts/lib/desktop-entry.sh "$stub" >/dev/null
  entry="$home/.local/share/applications/tessora-sync.desktop"
  [[ -f "$entry" ]] || fail "no desktop entry at $entry"
  grep -qx 'MimeType=x-scheme-handler/tessora-sync;' "$entry" || fail "entry without the scheme: $(cat "$entry")"
  handler=$(as_user "$home" xdg-mime query default x-scheme-handler/tessora-sync)
  [[ "$handler" == tessora-sync.desktop ]] || fail "xdg-mime names '$handler' for tessora-sync: links"
  for opener in $openers; do
    : >"$home/args"
    case $opener in
      gio) as_user "$home" gio open "$link" ;;
      xdg-open) as_user "$home" xdg-open "$link" ;;
    esac || fail "$opener could not open the link with the entry $(grep ^Exec= "$entry")"
    wait_until 60 test -s "$home/args" || true
    [[ "$(cat "$home/args")" == "1|$link|" ]] || fail "$opener ran $stub with: $(cat "$home/args")"
  done
done

echo "-- argument checks"
for args in "--api https://api.example" "--web https://www.example" "--api ftp://a --web https://b" \
  "--api https://a?x=1 --web https://b" "-DTESSORA_BUILD_REGION=mainland" "--nonsense" \
  "--new-sandbox --api https://a --web https://b" "--stop-sandbox --build-dir build/run"; do
  set +e
  # shellcheck disable=SC2086 # the cases are word lists
  scripts/run $args >"$work/out" 2>&1
  code=$?
  set -e
  [[ $code == 2 ]] || fail "scripts/run $args ended with $code: $(cat "$work/out")"
done

echo "-- sandbox on a fresh HOME"
[[ "$(sed -n 's/^TESSORA_TEST_HOOKS:BOOL=//p' "$build/CMakeCache.txt" 2>/dev/null)" == ON ]] ||
  fail "$build is not a test-hooks build folder (scripts/test makes it first)"
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
not_running() { ! kill -0 "$1" 2>/dev/null; }
pid_field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get(sys.argv[2], ""))' "$@"; }

# A panel on the session bus, so the program's tray item (and its menu) is on the bus to be clicked.
/usr/bin/python3 ui/e2e-desktop/panel.py >"$work/panel.out" 2>&1 &
panel_pid=$!
wait_until 60 grep -q READY "$work/panel.out" || fail "the panel did not start: $(cat "$work/panel.out")"
# Clicks "quit" in the menu of the tray item of process $1, as a panel does.
tray_quit() {
  local name="" list end=$((SECONDS + 60))
  while ((SECONDS < end)); do
    list=$(gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
      --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems)
    name=$(grep -o "org.kde.StatusNotifierItem-$1-[0-9]*" <<<"$list" | head -n1 || true)
    [[ -n "$name" ]] && break
    sleep 0.1
  done
  [[ -n "$name" ]] || fail "no tray item of process $1 on the bus: $list"
  gdbus call --session --dest "$name" --object-path /MenuBar --method com.canonical.dbusmenu.Event -- \
    1 clicked '<int32 0>' 0 >/dev/null
}

# case: how the program ends | the signal | whom it goes to (a name in the pid file) | scripts/run's status
cases=(
  "quit in the tray menu|quit|program|0"
  "quit by SIGTERM|TERM|program|0"
  "crash|KILL|program|137"
  "Ctrl-C at scripts/run|INT|sandbox|0"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name signal target want <<<"$case"
  echo "   $name"
  home="$work/home-${signal}"
  mkdir -p "$home"
  homes+=("$home")
  out="$work/run-${signal}.out"
  : >"$out"
  as_user_exec "$home" TESSORA_ARIA2_PORT="$(free_port)" scripts/run --build-dir "$build" >"$out" 2>&1 &
  run_pid=$!
  pids="$home/.local/state/tessora-sync-sandbox/pids"
  ready=0
  end=$((SECONDS + 300))
  while ((SECONDS < end)); do
    if grep -q -e '^database_path: ' "$out" && [[ -s "$pids" ]] && [[ -n "$(pid_field "$pids" program)" ]]; then
      ready=1
      break
    fi
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.1
  done
  ((ready)) || fail "$name: the sandbox did not come up: $(cat "$out")"
  declare -A peer=()
  for who in sandbox moto_server fake-service program; do
    peer[$who]=$(pid_field "$pids" "$who")
    [[ -n "${peer[$who]}" ]] && kill -0 "${peer[$who]}" 2>/dev/null || fail "$name: $who is not running"
  done
  [[ -f "$home/.local/share/cc.tessora.sync/tasks.db" ]] || fail "$name: no tasks.db in the user's data folder"
  if [[ $signal == quit ]]; then
    tray_quit "$(pid_field "$pids" "$target")"
  else
    kill -s "$signal" "$(pid_field "$pids" "$target")"
  fi
  wait_until 120 not_running "$run_pid" || true
  kill -0 "$run_pid" 2>/dev/null && fail "$name: scripts/run did not end: $(cat "$out")"
  set +e
  wait "$run_pid"
  code=$?
  set -e
  run_pid=""
  [[ $code == "$want" ]] || fail "$name: scripts/run ended with $code, expected $want: $(cat "$out")"
  for who in sandbox program; do
    ! kill -0 "${peer[$who]}" 2>/dev/null || fail "$name: $who (pid ${peer[$who]}) still runs"
  done
  [[ ! -e "$pids" ]] || fail "$name: the pid file of the ended sandbox is still there"
  for who in moto_server fake-service; do
    kill -0 "${peer[$who]}" 2>/dev/null || fail "$name: the kept $who (pid ${peer[$who]}) is gone"
  done
  as_user "$home" scripts/run --stop-sandbox >>"$out" 2>&1 || fail "$name: --stop-sandbox failed: $(cat "$out")"
  for who in "${!peer[@]}"; do
    ! kill -0 "${peer[$who]}" 2>/dev/null || fail "$name: $who (pid ${peer[$who]}) still runs after --stop-sandbox"
  done
  [[ ! -e "${pids%/pids}/peers" ]] || fail "$name: the kept peers' record is still there after --stop-sandbox"
  unset peer
done
echo "-- run again"
baked=$(sed -n 's/^TESSORA_API_BASE_URL:[A-Z]*=//p' "$build/CMakeCache.txt")
[[ "$baked" =~ ^http://127\.0\.0\.1:([0-9]+)$ ]] || fail "$build has no loopback service URL: $baked"
service_port=${BASH_REMATCH[1]}
home="$work/home-again"
mkdir -p "$home"
homes+=("$home")
aria2_port=$(free_port)
again_pids="$home/.local/state/tessora-sync-sandbox/pids"
# Starts scripts/run in the background (run_pid), its output in $1.
start_run() {
  : >"$1"
  as_user_exec "$home" TESSORA_ARIA2_PORT="$aria2_port" scripts/run --build-dir "$build" >"$1" 2>&1 &
  run_pid=$!
}
wait_up() {
  for _ in $(seq 1200); do
    grep -q -e '^database_path: ' "$1" && [[ -s "$again_pids" ]] && [[ -n "$(pid_field "$again_pids" program)" ]] &&
      return 0
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "the sandbox did not come up: $(cat "$1")"
}
quit_run() {
  tray_quit "$(pid_field "$again_pids" program)"
  for _ in $(seq 600); do
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$run_pid" 2>/dev/null && fail "scripts/run did not end: $(cat "$1")"
  wait "$run_pid" || fail "scripts/run ended with $?: $(cat "$1")"
  run_pid=""
}
# The run served on the build's own port and built nothing.
judge_run() {
  grep -qF "(fake service) on http://127.0.0.1:$service_port," "$2" ||
    fail "$1: the fake service is not on the build's port $service_port: $(grep -e '^sandbox:' -e '^run:' "$2")"
  grep -qxF 'ninja: no work to do.' "$2" || fail "$1: scripts/run built something: $(cat "$2")"
}
# Python's bind_port(port): a listener on 127.0.0.1:port, taken as soon as no other process has the port.
bind_port_py='import errno, signal, socket, sys, time
def bind_port(port):
    end = time.monotonic() + 300
    while True:
        server = socket.socket()
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            server.bind(("127.0.0.1", port))
            server.listen(4)
            return server
        except OSError as error:
            server.close()
            if error.errno != errno.EADDRINUSE or time.monotonic() > end:
                raise
        time.sleep(0.1)
'
# Connections the server side closed keep the port in TIME_WAIT, as after a quit of a window that talked to
# the fake service; the next run must still take the port.
python3 -c "$bind_port_py"'
port = int(sys.argv[1])
server = bind_port(port)
for _ in range(3):
    client = socket.create_connection(("127.0.0.1", port))
    conn, _ = server.accept()
    conn.close()
    client.recv(1)
    client.close()
server.close()' "$service_port"
for n in 1 2 3; do
  out="$work/again-$n.out"
  started=$(date +%s%N)
  start_run "$out"
  wait_up "$out"
  took=$((($(date +%s%N) - started) / 1000000))
  printf '   run %s up in %d.%03d s\n' "$n" $((took / 1000)) $((took % 1000))
  judge_run "run $n" "$out"
  quit_run "$out"
done

# The kept peers hold the service port; the next case needs it free.
as_user "$home" scripts/run --stop-sandbox >"$work/stop.out" 2>&1 || fail "--stop-sandbox failed: $(cat "$work/stop.out")"
echo "   while another process holds the port for a moment"
holder_out="$work/holder.out"
python3 -c "$bind_port_py"'
server = bind_port(int(sys.argv[1]))
print("HELD", flush=True)
signal.pause()' "$service_port" >"$holder_out" 2>&1 &
holder_pid=$!
wait_until 320 grep -qs -e HELD -e Error "$holder_out" || true
grep -q HELD "$holder_out" ||
  fail "could not hold port $service_port: $(cat "$holder_out"; ss -ltnp "sport = :$service_port"; cat "$work/stop.out")"
out="$work/again-held.out"
start_run "$out"
for _ in $(seq 600); do grep -q "port $service_port is busy" "$out" && break; sleep 0.1; done
grep -q "port $service_port is busy" "$out" || fail "scripts/run did not wait for the busy port: $(cat "$out")"
kill "$holder_pid"
wait "$holder_pid" 2>/dev/null || true
holder_pid=""
wait_up "$out"
judge_run "held port" "$out"
quit_run "$out"
as_user "$home" scripts/run --stop-sandbox >"$work/stop.out" 2>&1 || fail "--stop-sandbox failed: $(cat "$work/stop.out")"
echo "-- scripts/run passed"
