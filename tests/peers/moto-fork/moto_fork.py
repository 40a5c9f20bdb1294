"""A start-up service for moto_server: imports moto once, then forks a fresh server per request.

A moto_server process spends about a second and a half of processor time importing moto and the S3, IAM and
STS backends before it answers; the test suites start one per test. Started once for a test run, this
process does that import once, and each server it forks starts with empty backends, as a new moto_server
would (nothing is ever served from this process itself).

    python moto_fork.py SOCKET [--owner PID]

Listens on the Unix socket SOCKET (mode 0600); ends when PID (default: its parent) is gone or on SIGTERM.
A request is one JSON line, {"host": "127.0.0.1", "port": N, "log": "/path", "no_auth_count": 5,
"owner": PID}; the answer is one JSON line, {"pid": P} or {"error": "..."}. The server writes its output to
"log", starts checking signatures after "no_auth_count" requests (moto's INITIAL_NO_AUTH_ACTION_COUNT) and
ends by itself once the process "owner" is gone; SIGTERM ends it as it ends moto_server. Its pid is not a
child of the caller: the caller waits for it to be gone with kill(pid, 0). The servers' processor time
counts as this process's children's once this process has ended.
"""

import argparse
import json
import os
import signal
import socket
import sys
import threading
import time

os.environ.setdefault("INITIAL_NO_AUTH_ACTION_COUNT", "inf")
# What a server imports before and during its first requests.
import moto.server  # noqa: E402
import moto.settings  # noqa: E402
import moto.iam.models  # noqa: E402,F401
import moto.iam.responses  # noqa: E402,F401
import moto.s3.models  # noqa: E402,F401
import moto.s3.responses  # noqa: E402,F401
import moto.sts.models  # noqa: E402,F401
import moto.sts.responses  # noqa: E402,F401


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def watch(pid):
    """Ends this process once `pid` is gone."""

    def loop():
        while alive(pid):
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=loop, daemon=True).start()


def reap(*_):
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


def serve_one(listener, conn, request):
    """Forks the server asked for; answers its pid in the parent."""
    host = str(request.get("host", "127.0.0.1"))
    port = int(request["port"])
    log = str(request["log"])
    owner = int(request["owner"])
    no_auth = float(request.get("no_auth_count", "inf"))
    pid = os.fork()
    if pid == 0:
        try:
            listener.close()
            conn.close()
            os.setsid()
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
            fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.dup2(fd, 1)
            os.dup2(fd, 2)
            os.close(fd)
            null = os.open(os.devnull, os.O_RDONLY)
            os.dup2(null, 0)
            os.close(null)
            os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = str(request.get("no_auth_count", "inf"))
            moto.settings.INITIAL_NO_AUTH_ACTION_COUNT = no_auth
            watch(owner)
            moto.server.main(["-H", host, "-p", str(port)])
        except BaseException as error:  # noqa: BLE001 - the child never returns to the accept loop
            print(f"moto_fork: server on {host}:{port} ended: {error!r}", file=sys.stderr, flush=True)
        finally:
            os._exit(0)
    return pid


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("socket")
    parser.add_argument("--owner", type=int, default=os.getppid())
    args = parser.parse_args()

    # Forked servers are reaped as they end (by wait, so that their processor time counts as this
    # process's children's, as a moto_server's would count for whoever started it).
    signal.signal(signal.SIGCHLD, reap)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        os.unlink(args.socket)
    except FileNotFoundError:
        pass
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    old = os.umask(0o177)
    listener.bind(args.socket)
    os.umask(old)
    listener.listen(64)
    listener.settimeout(0.5)
    try:
        while alive(args.owner):
            reap()
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(10)
                try:
                    line = conn.makefile("rb").readline(65536)
                    pid = serve_one(listener, conn, json.loads(line))
                    answer = {"pid": pid}
                except (OSError, ValueError, KeyError, TypeError) as error:
                    answer = {"error": repr(error)}
                try:
                    conn.sendall((json.dumps(answer) + "\n").encode())
                except OSError:
                    pass
    finally:
        listener.close()
        try:
            os.unlink(args.socket)
        except FileNotFoundError:
            pass


if __name__ == "__main__":
    main()
