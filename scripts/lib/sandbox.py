#!/usr/bin/env python3
"""The local sandbox of scripts/run: the program against loopback stand-ins of the service and the store.

  sandbox.py --service-port PORT [--bridge] -- PROGRAM [ARG...]
  sandbox.py --kept-port     prints the service port of the kept peers (status 1 when none run)
  sandbox.py --stop          ends a running sandbox and the kept peers, by pid

Starts moto_server on a port it picks itself (an IAM user whose key signs moto's STS AssumeRole, a role allowed
S3, then signature checks on, the bucket "tessora-sandbox"), then the fake service (tests/peers/fake-service: sign-in page,
code exchange, the interface's routes, the STS route handing out moto's temporary credentials to every sign-in
it issued) on 127.0.0.1:PORT, then the program with the loopback URLs in its environment. Program arguments
and the rest of the environment pass through; with --bridge the program is tessora-bridge (the shell logic
without a window), which gets a bridge token and a free port.

The peers outlive the program, so their data does too: the sign-ins the fake service issued, its spaces,
folders and registrations, and the objects in moto. They are recorded in
$XDG_STATE_HOME/tessora-sync-sandbox/peers (JSON: pid, process start time and port of each, moto's endpoint),
and a later run whose recorded peers still run (the same processes, answering on their ports) uses them
instead of starting new ones; `--stop` ends them by pid. This process's pid, the peers' and the program's are
written to pids (JSON) beside it while a run lasts, the peers' logs too. SIGINT, SIGTERM and SIGHUP go to the
program once (a second one kills it); whenever the program ends (quit, signal, crash) the sandbox ends with
the program's status and the peers stay. Peers this run started but never finished setting up are stopped.
The program gets SIGTERM should this process die.
"""
import datetime
import hashlib
import hmac
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
REGION = 'us-east-1'
BUCKET = 'tessora-sandbox'
ALLOW_ALL = '{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]}'
ALLOW_S3 = '{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"s3:*","Resource":"*"}]}'
TRUST_ALL = ('{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":"*"},'
             '"Action":"sts:AssumeRole"}]}')
FORM = 'application/x-www-form-urlencoded; charset=utf-8'


def say(text):
    print(f'sandbox: {text}', flush=True)


def free_port(taken=()):
    """A free loopback port that is none of `taken` (ports already given to a peer that may not listen yet)."""
    while True:
        with socket.socket() as s:
            s.bind(('127.0.0.1', 0))
            port = s.getsockname()[1]
        if port not in taken:
            return port


def state_dir():
    base = os.environ.get('XDG_STATE_HOME') or os.path.join(os.path.expanduser('~'), '.local', 'state')
    path = os.path.join(base, 'tessora-sync-sandbox')
    os.makedirs(path, mode=0o700, exist_ok=True)
    return path


def process_state(pid):
    """(state letter, start time in clock ticks since boot) of process `pid`, or None when there is none."""
    try:
        with open(f'/proc/{pid}/stat') as f:
            stat = f.read()
    except OSError:
        return None
    # The command name in parentheses may hold spaces; the fields after it are plain.
    fields = stat[stat.rindex(')') + 2:].split()
    return fields[0], int(fields[19])


def process_start(pid):
    """The start time of process `pid`, or None when it does not run (or has ended and waits to be reaped)."""
    state = process_state(pid)
    return None if state is None or state[0] in ('Z', 'X') else state[1]


def answers(port):
    try:
        with socket.create_connection(('127.0.0.1', port), timeout=2):
            return True
    except OSError:
        return False


def end_process(pid, start, grace=10.0, reaped=True):
    """SIGTERM to `pid` when it is still the process that started at `start`, SIGKILL after `grace` s; with
    `reaped`, also waits (as long again at most) until its parent has reaped it."""
    if process_start(pid) != start:
        return
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + grace
    while process_start(pid) == start and time.monotonic() < deadline:
        time.sleep(0.05)
    if process_start(pid) == start:
        os.kill(pid, signal.SIGKILL)
        while process_start(pid) == start:
            time.sleep(0.05)
    if not reaped:
        return
    # Ended; its new parent (init, once this sandbox's run is over) reaps it soon: wait for that a while.
    deadline = time.monotonic() + grace
    while (process_state(pid) or (None, None))[1] == start and time.monotonic() < deadline:
        time.sleep(0.05)


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def write_json(path, value):
    tmp = path + '.tmp'
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, 'w') as f:
        json.dump(value, f)
    os.replace(tmp, path)


def kept_peers(directory):
    """The recorded peers when both still run and answer on their ports, else None."""
    kept = read_json(os.path.join(directory, 'peers'))
    try:
        for name in ('moto_server', 'fake-service'):
            peer = kept[name]
            if process_start(peer['pid']) != peer['start'] or not answers(peer['port']):
                return None
        return kept
    except (KeyError, TypeError):
        return None


def stop_kept(directory, runs=True):
    """Ends the recorded peers and, with `runs`, a sandbox run recorded in pids (its program with it); answers
    the ended."""
    ended = []
    run = (read_json(os.path.join(directory, 'pids')) or {}) if runs else {}
    sandbox = run.get('sandbox')
    if isinstance(sandbox, int) and isinstance(run.get('sandbox_start'), int) and sandbox != os.getpid():
        if process_start(sandbox) == run['sandbox_start']:
            # It hands the signal to the program and ends when the program has.
            # Its parent (the shell that started scripts/run) reaps it.
            end_process(sandbox, run['sandbox_start'], grace=30.0, reaped=False)
            ended.append(f'sandbox (pid {sandbox})')
    kept = read_json(os.path.join(directory, 'peers')) or {}
    for name in ('fake-service', 'moto_server'):
        peer = kept.get(name)
        if isinstance(peer, dict) and isinstance(peer.get('pid'), int):
            if process_start(peer['pid']) == peer.get('start'):
                end_process(peer['pid'], peer['start'])
                ended.append(f'{name} (pid {peer["pid"]})')
    for file in ('peers', 'pids') if runs else ('peers',):
        try:
            os.remove(os.path.join(directory, file))
        except FileNotFoundError:
            pass
    return ended


def find_program(name):
    found = shutil.which(name)
    if not found:
        shims = os.path.join(os.path.expanduser('~'), '.pyenv', 'shims', name)
        found = shims if os.access(shims, os.X_OK) else shutil.which(name, path='/root/.pyenv/shims')
    return found


def request(url, body=b'', headers=None, method='POST', timeout=10):
    """One HTTP exchange; answers (status, body text)."""
    req = urllib.request.Request(url, body if isinstance(body, bytes) else body.encode(), headers or {},
                                 method=method)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as reply:
            return reply.status, reply.read().decode('utf-8', 'replace')
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode('utf-8', 'replace')


def signed(endpoint, service, method, path, body, key_id, secret, content_type=''):
    """A Signature V4 request to moto (no query, no session token); answers (status, body)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    amz_date = now.strftime('%Y%m%dT%H%M%SZ')
    day = amz_date[:8]
    host = urllib.parse.urlsplit(endpoint).netloc
    payload = hashlib.sha256(body.encode()).hexdigest()
    headers = {'host': host, 'x-amz-content-sha256': payload, 'x-amz-date': amz_date}
    if content_type:
        headers['content-type'] = content_type
    names = sorted(headers)
    canonical = '\n'.join([method, path, '', *[f'{n}:{headers[n]}' for n in names], '', ';'.join(names), payload])
    scope = f'{day}/{REGION}/{service}/aws4_request'
    to_sign = '\n'.join(['AWS4-HMAC-SHA256', amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = ('AWS4' + secret).encode()
    for part in (day, REGION, service, 'aws4_request'):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    headers['authorization'] = (f'AWS4-HMAC-SHA256 Credential={key_id}/{scope}, '
                                f'SignedHeaders={";".join(names)}, Signature={signature}')
    del headers['host']
    return request(endpoint + path, body, headers, method)


def xml_field(text, name):
    start = text.find(f'<{name}>')
    end = text.find(f'</{name}>', start)
    if start < 0 or end < 0:
        raise SystemExit(f'sandbox: no {name} in the answer of moto_server')
    return text[start + len(name) + 2:end]


class Sandbox:
    def __init__(self):
        self.dir = state_dir()
        self.pid_file = os.path.join(self.dir, 'pids')
        self.peers_file = os.path.join(self.dir, 'peers')
        self.peers = {}  # name -> pid of a peer of this sandbox
        self.started = {}  # name -> Popen of a peer this run started and has not handed over yet
        self.program = None
        self.signals = 0

    def record(self):
        pids = {'sandbox': os.getpid(), 'sandbox_start': process_start(os.getpid()), **self.peers}
        if self.program:
            pids['program'] = self.program.pid
        write_json(self.pid_file, pids)

    def spawn_peer(self, name, argv, env=None):
        log = open(os.path.join(self.dir, f'{name}.log'), 'wb')
        # A session of its own: it outlives this process, and Ctrl-C at the terminal does not reach it.
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env,
                             start_new_session=True)
        log.close()
        self.started[name] = p
        self.peers[name] = p.pid
        self.record()
        return p

    def start_moto(self, taken):
        program = find_program('moto_server')
        if not program:
            raise SystemExit('sandbox: moto_server not found (it comes with the Python moto package)')
        # Port 0: moto binds a port of its own and names it in its log, so the server that answers there is
        # this one (a port chosen here and handed over could be taken by another process meanwhile).
        log = os.path.join(self.dir, 'moto_server.log')
        env = {k: v for k, v in os.environ.items() if k != 'INITIAL_NO_AUTH_ACTION_COUNT'}
        while True:
            p = self.spawn_peer('moto_server', [program, '-H', '127.0.0.1', '-p', '0'], env)
            deadline = time.monotonic() + 60
            port = None
            while port is None:
                with open(log, errors='replace') as f:
                    found = re.search(r'Running on http://127\.0\.0\.1:(\d+)', f.read())
                if found:
                    port = int(found.group(1))
                elif p.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit(f'sandbox: moto_server did not start; see {log}')
                else:
                    time.sleep(0.05)
            if port not in taken:
                break
            # The service's port, not listened on yet: another one.
            self.stop_started()
        endpoint = f'http://127.0.0.1:{port}'
        while True:
            try:
                if request(endpoint + '/moto-api/data.json', method='GET', timeout=2)[0] == 200:
                    break
            except OSError:
                pass
            if p.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f'sandbox: moto_server did not answer on {endpoint}; see {log}')
            time.sleep(0.1)

        def iam(**params):
            body = urllib.parse.urlencode({**params, 'Version': '2010-05-08'}, quote_via=urllib.parse.quote)
            status, text = signed(endpoint, 'iam', 'POST', '/', body, 'AKIABOOTSTRAP0000000', 'bootstrap', FORM)
            if status != 200:
                raise SystemExit(f'sandbox: IAM set-up failed: {text}')
            return text

        iam(Action='CreateUser', UserName='tessora')
        created = iam(Action='CreateAccessKey', UserName='tessora')
        key = (xml_field(created, 'AccessKeyId'), xml_field(created, 'SecretAccessKey'))
        iam(Action='PutUserPolicy', UserName='tessora', PolicyName='all', PolicyDocument=ALLOW_ALL)
        role = xml_field(iam(Action='CreateRole', RoleName='uploader', AssumeRolePolicyDocument=TRUST_ALL), 'Arn')
        iam(Action='PutRolePolicy', RoleName='uploader', PolicyName='s3', PolicyDocument=ALLOW_S3)
        # Signature checks from here on. moto starts without them (rather than after a count of unchecked
        # calls), so a stray request reaching the new server cannot use up the set-up's calls.
        # (The count goes as the body's text; moto reads no form body there.)
        status, text = request(endpoint + '/moto-api/reset-auth', '0', {'content-type': 'text/plain'})
        if status != 200:
            raise SystemExit(f'sandbox: cannot turn on signature checks in moto_server: {text}')
        status, text = signed(endpoint, 's3', 'PUT', '/' + BUCKET, '', *key)
        if status != 200:
            raise SystemExit(f'sandbox: cannot create the bucket: {text}')
        return endpoint, port, key, role

    def start_service(self, port, moto, key, role):
        script = os.path.join(ROOT, 'tests', 'peers', 'fake-service', 'server.js')
        p = self.spawn_peer('fake-service', ['node', script, '--port', str(port)])
        log = os.path.join(self.dir, 'fake-service.log')
        deadline = time.monotonic() + 60
        line = ''
        while not line.startswith('PORT '):
            with open(log, errors='replace') as f:
                line = f.readline()
            if line.startswith('PORT '):
                break
            if p.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f'sandbox: the fake service did not start on port {port}; see {log}')
            time.sleep(0.05)
        base = f'http://127.0.0.1:{int(line.split()[1])}'
        config = {'endpoint': moto, 'accessKeyId': key[0], 'secretAccessKey': key[1], 'roleArn': role,
                  'bucket': BUCKET, 'region': REGION}
        for path, body in (('/__control/sts-moto', config), ('/__control/sts', {'expect': {'issued': True}})):
            status, text = request(base + path, json.dumps(config if body is config else body),
                                   {'content-type': 'application/json'})
            if status != 200:
                raise SystemExit(f'sandbox: fake service control {path} failed: {text}')
        return base

    def on_signal(self, signum, _frame):
        self.signals += 1
        if self.program and self.program.poll() is None:
            self.program.send_signal(signum if self.signals == 1 else signal.SIGKILL)
        elif not self.program:
            raise KeyboardInterrupt

    def stop_started(self):
        """Ends the peers this run started and did not hand over (their set-up did not finish)."""
        for name, p in self.started.items():
            if p.poll() is None:
                p.terminate()
        deadline = time.monotonic() + 10
        for name, p in self.started.items():
            try:
                p.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            say(f'stopped {name} (pid {p.pid})')
        self.started = {}

    def bring_up(self, service_port):
        """The peers: the kept ones when they run on `service_port`, else new ones, recorded as kept."""
        kept = kept_peers(self.dir)
        if kept:
            if kept['fake-service']['port'] != service_port:
                raise SystemExit(f'sandbox: the kept sandbox serves on port {kept["fake-service"]["port"]}, '
                                 f'not {service_port}; scripts/run --stop-sandbox ends it')
            self.peers = {name: kept[name]['pid'] for name in ('moto_server', 'fake-service')}
            self.record()
            say(f'S3 (moto_server) on {kept["endpoint"]}, pid {self.peers["moto_server"]}, kept with its data')
            say(f'service and web site (fake service) on {kept["service"]}, pid {self.peers["fake-service"]}, '
                'kept with its data')
            return kept['endpoint'], kept['moto_server']['port'], kept['service']
        # Peers of an earlier run that no longer answer (or a pid now another process's) are not ours to keep.
        stop_kept(self.dir, runs=False)
        # The service's port is fixed by the build but not listened on before moto is up: keep moto off it.
        moto, moto_port, key, role = self.start_moto({service_port})
        say(f'S3 (moto_server) on {moto}, pid {self.peers["moto_server"]}')
        service = self.start_service(service_port, moto, key, role)
        say(f'service and web site (fake service) on {service}, pid {self.peers["fake-service"]}')
        record = {'endpoint': moto, 'service': service}
        for name, port in (('moto_server', moto_port), ('fake-service', service_port)):
            pid = self.peers[name]
            record[name] = {'pid': pid, 'start': process_start(pid), 'port': port}
        write_json(self.peers_file, record)
        self.started = {}
        return moto, moto_port, service

    def run(self, service_port, bridge, argv):
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, self.on_signal)
        try:
            moto, moto_port, service = self.bring_up(service_port)
            env = dict(os.environ, TESSORA_API_BASE_URL=service, TESSORA_WEB_BASE_URL=service,
                       AWS_ENDPOINT_URL_S3=moto, AWS_REGION=REGION)
            if bridge:
                token = secrets.token_hex(16)
                port = free_port({service_port, moto_port})
                env['TESSORA_TEST_BRIDGE_TOKEN'] = token
                argv = [*argv, '--port', str(port)]
                token_file = os.path.join(self.dir, 'bridge-token')
                fd = os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                with os.fdopen(fd, 'w') as f:
                    f.write(token + '\n')
                say(f'test bridge on http://127.0.0.1:{port} (header x-tessora-bridge-token: see {token_file})')
            self.program = subprocess.Popen(['setpriv', '--pdeathsig', 'TERM', '--', *argv], env=env,
                                            start_new_session=True)
            self.record()
            say(f'program pid {self.program.pid}; state and logs in {self.dir}')
            status = self.program.wait()
            say(f'program ended with status {status}; the service and S3 stay up with their data '
                '(scripts/run --stop-sandbox ends them)')
            return status if status >= 0 else 128 - status
        except KeyboardInterrupt:
            return 130
        finally:
            self.stop_started()
            try:
                os.remove(self.pid_file)
            except FileNotFoundError:
                pass


def main():
    args = sys.argv[1:]
    if args == ['--kept-port']:
        kept = kept_peers(state_dir())
        if not kept:
            sys.exit(1)
        print(kept['fake-service']['port'])
        sys.exit(0)
    if args == ['--stop']:
        ended = stop_kept(state_dir())
        say('stopped ' + ', '.join(ended) if ended else 'no sandbox runs')
        sys.exit(0)
    if '--' not in args:
        raise SystemExit(__doc__)
    split = args.index('--')
    options, argv = args[:split], args[split + 1:]
    if not argv or '--service-port' not in options:
        raise SystemExit(__doc__)
    port = int(options[options.index('--service-port') + 1])
    sys.exit(Sandbox().run(port, '--bridge' in options, argv))


if __name__ == '__main__':
    main()
