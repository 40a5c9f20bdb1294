#!/usr/bin/env python3
"""The local sandbox of scripts/run: the program against loopback stand-ins of the service and the store.

  sandbox.py --service-port PORT [--bridge] -- PROGRAM [ARG...]

Starts moto_server on a free port (signature checks on, an IAM user whose key signs moto's STS AssumeRole, a
role allowed S3, the bucket "tessora-sandbox"), then the fake service (tests/peers/fake-service: sign-in page,
code exchange, the interface's routes, the STS route handing out moto's temporary credentials to every sign-in
it issued) on 127.0.0.1:PORT, then the program with the loopback URLs in its environment. Program arguments
and the rest of the environment pass through; with --bridge the program is tessora-bridge (the shell logic
without a window), which gets a bridge token and a free port.

This process's pid, the peers' and the program's are written to $XDG_STATE_HOME/tessora-sync-sandbox/pids (JSON), their logs
beside it. SIGINT, SIGTERM and SIGHUP go to the program once (a second one kills it); whenever the program
ends (quit, signal, crash) every peer is stopped by pid and the sandbox ends with the program's status. The
peers are also killed by the kernel if this process dies (parent-death signal), the program gets SIGTERM.
"""
import datetime
import hashlib
import hmac
import json
import os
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
# The IAM calls moto lets through unchecked before it starts checking signatures.
BOOTSTRAP_ACTIONS = 5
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
        self.peers = {}  # name -> Popen
        self.program = None
        self.signals = 0

    def record(self):
        pids = {'sandbox': os.getpid(), **{name: p.pid for name, p in self.peers.items()}}
        if self.program:
            pids['program'] = self.program.pid
        tmp = self.pid_file + '.tmp'
        with open(tmp, 'w') as f:
            json.dump(pids, f)
        os.replace(tmp, self.pid_file)

    def spawn_peer(self, name, argv, env=None, stdout=None):
        log = open(os.path.join(self.dir, f'{name}.log'), 'wb')
        # Killed by the kernel should this process die; a session of its own keeps Ctrl-C for us.
        p = subprocess.Popen(['setpriv', '--pdeathsig', 'KILL', '--', *argv], stdin=subprocess.DEVNULL,
                             stdout=stdout or log, stderr=log, env=env, start_new_session=True)
        log.close()
        self.peers[name] = p
        self.record()
        return p

    def start_moto(self, taken):
        program = find_program('moto_server')
        if not program:
            raise SystemExit('sandbox: moto_server not found (it comes with the Python moto package)')
        port = free_port(taken)
        env = dict(os.environ, INITIAL_NO_AUTH_ACTION_COUNT=str(BOOTSTRAP_ACTIONS))
        p = self.spawn_peer('moto_server', [program, '-H', '127.0.0.1', '-p', str(port)], env)
        endpoint = f'http://127.0.0.1:{port}'
        deadline = time.monotonic() + 60
        while True:
            try:
                if request(endpoint + '/moto-api/data.json', method='GET', timeout=2)[0] == 200:
                    break
            except OSError:
                pass
            if p.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f'sandbox: moto_server did not start; see {self.dir}/moto_server.log')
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
        request(endpoint + '/moto-api/reset-auth', '0')
        status, text = signed(endpoint, 's3', 'PUT', '/' + BUCKET, '', *key)
        if status != 200:
            raise SystemExit(f'sandbox: cannot create the bucket: {text}')
        return endpoint, port, key, role

    def start_service(self, port, moto, key, role):
        script = os.path.join(ROOT, 'tests', 'peers', 'fake-service', 'server.js')
        p = self.spawn_peer('fake-service', ['node', script, '--port', str(port)], stdout=subprocess.PIPE)
        line = p.stdout.readline().decode()
        p.stdout.close()
        if not line.startswith('PORT '):
            raise SystemExit(f'sandbox: the fake service did not start on port {port}; '
                             f'see {self.dir}/fake-service.log')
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

    def stop_peers(self):
        for name, p in self.peers.items():
            if p.poll() is None:
                p.terminate()
        deadline = time.monotonic() + 10
        for name, p in self.peers.items():
            try:
                p.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            say(f'stopped {name} (pid {p.pid})')
        try:
            os.remove(self.pid_file)
        except FileNotFoundError:
            pass

    def run(self, service_port, bridge, argv):
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, self.on_signal)
        try:
            # The service's port is fixed by the build but not listened on before moto is up: keep moto off it.
            moto, moto_port, key, role = self.start_moto({service_port})
            say(f'S3 (moto_server) on {moto}, pid {self.peers["moto_server"].pid}')
            service = self.start_service(service_port, moto, key, role)
            say(f'service and web site (fake service) on {service}, pid {self.peers["fake-service"].pid}')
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
            say(f'program ended with status {status}')
            return status if status >= 0 else 128 - status
        except KeyboardInterrupt:
            return 130
        finally:
            self.stop_peers()


def main():
    args = sys.argv[1:]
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
