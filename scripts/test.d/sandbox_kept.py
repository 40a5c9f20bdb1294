#!/usr/bin/env python3
"""The sandbox keeps its data across runs of scripts/run (driven by 62-sandbox-kept.sh).

  sandbox_kept.py BUILD_DIR WORK_DIR

In a fresh HOME: scripts/run's sandbox comes up, a sign-in is stored as the interface stores it, 50 files and
a 64 MiB file go up through the core (the test bridge) and are registered with the service as the interface
registers them. The program is ended by SIGTERM, a new scripts/run must find everything again: the sign-in
accepted, each file registered once and listed, each object in S3, each download byte-identical (the big
one also through aria2c in ranged pieces). A second round ends it by SIGKILL and checks the same, and an
upload after the restart proves the kept sign-in still gets storage credentials. An object deleted from S3
then downloads as 404. `scripts/run --new-sandbox` starts empty; `scripts/run --stop-sandbox` leaves no
process of the sandbox behind.
"""
import base64
import datetime
import hashlib
import hmac
import json
import os
import re
import secrets
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ElementTree

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
SMALL_FILES = 50
BIG_SIZE = 64 * 1024 * 1024
# A hang guard for a loaded machine, not a pause: every wait ends as soon as its condition holds.
LIMIT = 600


def fail(text):
    print(f'FAIL: {text}', file=sys.stderr, flush=True)
    sys.exit(1)


def wait_for(what, check, limit=LIMIT):
    end = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            fail(f'{what} did not happen within {limit} s')
        time.sleep(0.1)


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended too.
    try:
        with open(f'/proc/{pid}/stat') as f:
            return f.read().rsplit(')', 1)[1].split()[0] != 'Z'
    except OSError:
        return False


def http(method, url, body=None, headers=None, timeout=60):
    """(status, headers with lower-case names, body bytes); redirects are not followed."""
    data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
    req = urllib.request.Request(url, data, headers or {}, method=method)
    if data is not None and 'content-type' not in {k.lower() for k in req.headers}:
        req.add_header('content-type', 'application/json')

    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args, **kwargs):
            return None

    opener = urllib.request.build_opener(NoRedirect)
    try:
        with opener.open(req, timeout=timeout) as reply:
            return reply.status, {k.lower(): v for k, v in reply.headers.items()}, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, {k.lower(): v for k, v in error.headers.items()}, error.read()


class S3:
    """The few S3 calls the checks need, signed (Signature V4) with the temporary credentials the STS route gave."""

    def __init__(self, endpoint, result):
        self.endpoint = endpoint
        self.bucket = result['bucket']
        self.region = result['stsRegion']
        self.key = (result['stsAccessKeyId'], result['stsAccessKeySecret'], result['stsAccessSecurityToken'])

    def call(self, method, path, query=()):
        quote = lambda s: urllib.parse.quote(s, safe='-_.~')
        text = '&'.join(f'{quote(k)}={quote(v)}' for k, v in sorted(query))
        amz_date = datetime.datetime.now(datetime.timezone.utc).strftime('%Y%m%dT%H%M%SZ')
        payload = hashlib.sha256(b'').hexdigest()
        headers = {'host': urllib.parse.urlsplit(self.endpoint).netloc, 'x-amz-content-sha256': payload,
                   'x-amz-date': amz_date, 'x-amz-security-token': self.key[2]}
        names = sorted(headers)
        canonical = '\n'.join([method, path, text, *[f'{n}:{headers[n]}' for n in names], '', ';'.join(names), payload])
        scope = f'{amz_date[:8]}/{self.region}/s3/aws4_request'
        to_sign = '\n'.join(['AWS4-HMAC-SHA256', amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
        signing = ('AWS4' + self.key[1]).encode()
        for part in (amz_date[:8], self.region, 's3', 'aws4_request'):
            signing = hmac.new(signing, part.encode(), hashlib.sha256).digest()
        signature = hmac.new(signing, to_sign.encode(), hashlib.sha256).hexdigest()
        headers['authorization'] = (f'AWS4-HMAC-SHA256 Credential={self.key[0]}/{scope}, '
                                    f'SignedHeaders={";".join(names)}, Signature={signature}')
        del headers['host']
        status, _, body = http(method, f'{self.endpoint}{path}{"?" + text if text else ""}', None, headers)
        if status not in (200, 204):
            fail(f'S3 {method} {path} answered {status}: {body[:300]}')
        return body

    def objects(self):
        """Key -> size of every object in the bucket."""
        found, token = {}, None
        while True:
            query = [('list-type', '2')] + ([('continuation-token', token)] if token else [])
            root = ElementTree.fromstring(self.call('GET', f'/{self.bucket}', query))
            ns = {'s3': root.tag[1:].split('}')[0]} if root.tag.startswith('{') else {'s3': ''}
            field = lambda e, name: e.find(f's3:{name}', ns) if ns['s3'] else e.find(name)
            for item in root.findall('s3:Contents', ns) if ns['s3'] else root.findall('Contents'):
                found[field(item, 'Key').text] = int(field(item, 'Size').text)
            more = field(root, 'NextContinuationToken')
            if more is None or not more.text:
                return found
            token = more.text

    def delete(self, key):
        self.call('DELETE', f'/{self.bucket}/' + '/'.join(urllib.parse.quote(p, safe='-_.~') for p in key.split('/')))


class Run:
    """One scripts/run in the background, with the test bridge of its program."""

    def __init__(self, suite, name, *extra):
        self.suite = suite
        self.out = os.path.join(suite.work, f'{name}.out')
        self.token = secrets.token_hex(16)
        # Port 0: the program binds a port of its own and names it ("bridge listening on ...").
        self.bridge_port = None
        env = dict(suite.env, TESSORA_TEST_BRIDGE_PORT='0', TESSORA_TEST_BRIDGE_TOKEN=self.token)
        with open(self.out, 'wb') as out:
            self.process = subprocess.Popen([os.path.join(ROOT, 'scripts', 'run'), *extra, '--build-dir', suite.build],
                                            cwd=ROOT, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        wait_for(f'{name}: the sandbox and the program', self.up)
        self.pids = json.load(open(suite.pid_file))

    def output(self):
        with open(self.out, errors='replace') as f:
            return f.read()

    def up(self):
        if self.process.poll() is not None:
            fail(f'scripts/run ended with {self.process.returncode}: {self.output()}')
        output = self.output()
        if 'database_path: ' not in output or not os.path.exists(self.suite.pid_file):
            return False
        found = re.search(r'^bridge listening on 127\.0\.0\.1:(\d+)$', output, re.MULTILINE)
        if not found:
            return False
        self.bridge_port = int(found.group(1))
        try:
            if 'program' not in json.load(open(self.suite.pid_file)):
                return False
            status, _, _ = http('POST', f'http://127.0.0.1:{self.bridge_port}/ipc/get_all_tasks', {},
                                {'x-tessora-bridge-token': self.token}, timeout=5)
            return status == 200
        except (OSError, ValueError):
            return False

    def call(self, name, args):
        status, _, body = http('POST', f'http://127.0.0.1:{self.bridge_port}/ipc/{name}', args,
                               {'x-tessora-bridge-token': self.token})
        value = json.loads(body) if body else None
        if status != 200:
            fail(f'{name} answered {status}: {value}')
        return value

    def end(self, sig, want):
        os.kill(self.pids['program'], sig)
        wait_for('the end of scripts/run', lambda: self.process.poll() is not None, 120)
        if self.process.returncode != want:
            fail(f'scripts/run ended with {self.process.returncode}, expected {want}: {self.output()}')
        for who in ('program', 'sandbox'):
            if alive(self.pids[who]):
                fail(f'the {who} (pid {self.pids[who]}) still runs after scripts/run ended')
        if os.path.exists(self.suite.pid_file):
            fail('the pid file of the ended run is still there')


class Suite:
    def __init__(self, build, work):
        self.build = build
        self.work = work
        self.home = os.path.join(work, 'home')
        os.makedirs(self.home)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith('XDG_') or k in ('XDG_RUNTIME_DIR', 'XDG_SESSION_TYPE')}
        self.env.update(HOME=self.home, TESSORA_ARIA2_PORT=str(free_port()))
        self.env.pop('BROWSER', None)
        state = os.path.join(self.home, '.local', 'state', 'tessora-sync-sandbox')
        self.pid_file = os.path.join(state, 'pids')
        self.peers_file = os.path.join(state, 'peers')
        self.files = {}  # name -> (path, sha256, size)
        self.record = None
        self.folder = None

    # -- the service, as the interface calls it
    def service(self):
        return json.load(open(self.peers_file))['service']

    def identity(self, record=None):
        record = record or self.record
        return {'x-user-id': record['userId'], 'x-token': record['token'], 'x-org-id': '0'}

    def api(self, method, path, body=None, record=None):
        status, _, text = http(method, self.service() + path, body, self.identity(record))
        if status != 200:
            fail(f'{method} {path} answered {status}: {text[:300]}')
        return json.loads(text)

    def sign_in(self, run):
        """The browser's sign-in and the code exchange, then the record stored as the interface stores it."""
        part = lambda value: base64.urlsafe_b64encode(json.dumps(value).encode()).decode().rstrip('=')
        state = f"{part({'alg': 'none'})}.{part({'returnTo': 'tessora-sync://login'})}.x"
        status, headers, _ = http('GET', f'{self.service()}/auth?state={state}')
        location = headers.get('location', '')
        if status != 302 or '?code=' not in location:
            fail(f'the sign-in page answered {status} {location}')
        status, _, body = http('POST', f'{self.service()}/auth/code', {'code': location.split('?code=', 1)[1]})
        if status != 200:
            fail(f'the code exchange answered {status}')
        self.record = json.loads(body)
        sealed = run.call('shell.secret.protect', {'text': self.record['token']})
        run.call('shell.store.load', {'file': 'store-oversea.json'})
        run.call('shell.store.set', {'file': 'store-oversea.json', 'key': 'requestToken',
                                     'value': {**self.record, 'token': sealed}})

    def make_files(self):
        folder = os.path.join(self.work, 'files')
        os.makedirs(folder)
        extensions = ['bin', 'JPG', 'txt', '', 'tar.gz']
        sizes = [1, 4095, 4096, 65537] + [secrets.randbelow(300 * 1024) + 1 for _ in range(SMALL_FILES - 4)]
        entries = [(f'small-{i:02d}', extensions[i % len(extensions)], size) for i, size in enumerate(sizes)]
        entries.append(('big', 'bin', BIG_SIZE))
        for stem, extension, size in entries:
            name = f'{stem}.{extension}' if extension else stem
            path = os.path.join(folder, name)
            digest = hashlib.sha256()
            with open(path, 'wb') as f:
                left = size
                while left:
                    chunk = os.urandom(min(left, 1 << 20))
                    f.write(chunk)
                    digest.update(chunk)
                    left -= len(chunk)
            self.files[name] = {'path': path, 'sha256': digest.hexdigest(), 'size': size, 'stem': stem,
                                'extension': extension.rsplit('.', 1)[-1] if extension else ''}

    def upload(self, run, names):
        """Tasks in the core for `names`, waited for until completed, then registered in the test folder."""
        tasks = {}
        for name in names:
            info = self.files[name]
            info['key'] = f'sync/{secrets.token_hex(16)}.{info["extension"]}'
            task = run.call('create_upload_task', {'request': {'file_path': info['path'], 'remote_path': info['key']}})
            tasks[task['id']] = name
            info['task'] = task['id']

        def done():
            states = run.call('get_tasks_batch', {'taskIds': list(tasks)})
            failed = [t for t in states if t['status'] in ('Failed', 'Cancelled')]
            if failed:
                fail(f'uploads failed: {json.dumps(failed)[:2000]}')
            return len(states) == len(tasks) and all(t['status'] == 'Completed' for t in states)

        wait_for(f'{len(tasks)} uploads', done)
        for name in names:
            info = self.files[name]
            entry = {'name': info['stem'], 'size': info['size'], 'folderIds': [self.folder], 'storePath': info['key'],
                     'source': 'LOCAL_UPLOAD'}
            if info['extension']:
                entry['extension'] = info['extension']
            created = self.api('POST', '/velkor-material/upload-batch', [entry])
            if created.get('code') != '0':
                fail(f'registration of {name} refused: {created}')

    def check(self, run, what):
        """Signed in, each file registered once and listed, each object in S3, each download identical."""
        print(f'   {what}', flush=True)
        stored = run.call('shell.store.get', {'file': 'store-oversea.json', 'key': 'requestToken'})
        if not stored or run.call('shell.secret.unprotect', {'text': stored['token']}) != self.record['token']:
            fail(f'{what}: the sign-in is no longer stored: {stored}')
        user = self.api('GET', '/velkor-user/user')
        if user.get('code') != '0':
            fail(f'{what}: the kept sign-in is refused: {user}')
        uploaded = [n for n, f in self.files.items() if 'key' in f]
        states = run.call('get_tasks_batch', {'taskIds': [self.files[n]['task'] for n in uploaded]})
        if sorted(t['status'] for t in states) != ['Completed'] * len(uploaded):
            fail(f'{what}: the core lost its completed tasks: {[t["status"] for t in states]}')

        listed = self.api('POST', '/velkor-material/assets',
                          {'folderIds': [self.folder], 'startPoint': 0, 'endPoint': 1000})['result']['assets']
        by_stem = {}
        for asset in listed:
            by_stem.setdefault(asset['name'], []).append(asset)
        for name in uploaded:
            info = self.files[name]
            if len(by_stem.get(info['stem'], [])) != 1:
                fail(f'{what}: {name} is listed {len(by_stem.get(info["stem"], []))} times')
        if len(listed) != len(uploaded):
            fail(f'{what}: {len(listed)} assets listed for {len(uploaded)} uploads')

        status, _, text = http('POST', self.service() + '/velkor-material/oss', b'',
                               {**self.identity(), 'accept': '*/*',
                                'content-type': 'application/x-www-form-urlencoded; charset=utf-8'})
        credentials = json.loads(text) if status == 200 else {}
        if str(credentials.get('code')) != '0':
            fail(f'{what}: the kept sign-in gets no storage credentials: {status} {text[:300]}')
        s3 = self.s3(credentials['result'])
        objects = s3.objects()
        for name in uploaded:
            info = self.files[name]
            if objects.get(info['key']) != info['size']:
                fail(f'{what}: S3 holds {objects.get(info["key"])} bytes under {info["key"]} for {name}')

        for name in uploaded:
            info = self.files[name]
            asset = by_stem[info['stem']][0]
            status, _, body = http('GET', asset['downloadUrl'], timeout=300)
            if status != 200 or hashlib.sha256(body).hexdigest() != info['sha256']:
                fail(f'{what}: the download of {name} answered {status} with other bytes ({len(body)} of {info["size"]})')
        big = by_stem['big'][0]['downloadUrl']
        status, headers, body = http('GET', big, headers={'range': 'bytes=1000-1999'})
        with open(self.files['big.bin']['path'], 'rb') as f:
            f.seek(1000)
            expected = f.read(1000)
        if status != 206 or body != expected or headers.get('content-range') != f'bytes 1000-1999/{BIG_SIZE}':
            fail(f'{what}: the ranged download answered {status} {headers.get("content-range")}')
        return s3, by_stem

    def s3(self, result):
        return S3(json.load(open(self.peers_file))['endpoint'], result)

    def aria2_download(self, url, name):
        """The big file through aria2c in four ranged connections."""
        folder = os.path.join(self.work, 'aria2')
        os.makedirs(folder, exist_ok=True)
        done = subprocess.run(['aria2c', '--no-conf', '-q', '-x', '4', '-s', '4', '-k', '1M', '--allow-overwrite=true',
                               '--auto-file-renaming=false', '-d', folder, '-o', name, url], timeout=LIMIT)
        if done.returncode != 0:
            fail(f'aria2c ended with {done.returncode} for {url}')
        with open(os.path.join(folder, name), 'rb') as f:
            digest = hashlib.sha256()
            for chunk in iter(lambda: f.read(1 << 20), b''):
                digest.update(chunk)
        if digest.hexdigest() != self.files[name]['sha256']:
            fail(f'aria2c downloaded other bytes for {name}')

    def main(self):
        self.make_files()
        print('   first run: sign in, upload, register', flush=True)
        run = Run(self, 'run-1')
        peers = json.load(open(self.peers_file))
        self.sign_in(run)
        created = self.api('POST', '/velkor-material/folders', {'parentId': 0, 'name': 'kept across runs'})
        self.folder = int(created['result']['id'])
        names = sorted(n for n in self.files if n != 'extra.bin')
        self.upload(run, names)
        self.check(run, 'before the end')
        run.end(signal.SIGTERM, 0)
        if not all(alive(peers[p]['pid']) for p in ('moto_server', 'fake-service')):
            fail('the peers did not stay up after the program ended')

        run = Run(self, 'run-2')
        if json.load(open(self.peers_file)) != peers:
            fail('the second run started new peers instead of the kept ones')
        _, by_stem = self.check(run, 'after SIGTERM and a new scripts/run')
        self.aria2_download(by_stem['big'][0]['downloadUrl'], 'big.bin')
        run.end(signal.SIGKILL, 137)

        run = Run(self, 'run-3')
        self.check(run, 'after SIGKILL and a new scripts/run')
        # The kept sign-in still gets storage credentials for the core.
        with open(os.path.join(self.work, 'files', 'extra.bin'), 'wb') as f:
            data = os.urandom(5000)
            f.write(data)
        self.files['extra.bin'] = {'path': f.name, 'sha256': hashlib.sha256(data).hexdigest(), 'size': 5000,
                                   'stem': 'extra', 'extension': 'bin'}
        self.upload(run, ['extra.bin'])
        s3, by_stem = self.check(run, 'an upload after the restart')

        # A registration whose object is gone downloads as 404, as the service answers.
        s3.delete(self.files['small-00.bin']['key'])
        status, _, _ = http('GET', by_stem['small-00'][0]['downloadUrl'])
        if status != 404:
            fail(f'the download of a deleted object answered {status}')
        # The engine takes that answer as "resource not found" (its error code 3), the error the download
        # list shows.
        done = subprocess.run(['aria2c', '--no-conf', '-q', '--max-tries=1', '-d', os.path.join(self.work, 'aria2'),
                               '-o', 'gone.bin', by_stem['small-00'][0]['downloadUrl']], timeout=LIMIT)
        if done.returncode != 3:
            fail(f'aria2c ended with {done.returncode} for a deleted object, not 3 (resource not found)')
        run.end(signal.SIGTERM, 0)

        print('   --new-sandbox starts empty', flush=True)
        run = Run(self, 'run-new', '--new-sandbox')
        fresh = json.load(open(self.peers_file))
        if any(alive(peers[p]['pid']) for p in ('moto_server', 'fake-service')):
            fail('--new-sandbox left the old peers running')
        if self.api('GET', '/velkor-user/user').get('code') != '401':
            fail('a new sandbox accepted the sign-in of the old one')

        print('   --stop-sandbox while the program runs', flush=True)
        done = subprocess.run([os.path.join(ROOT, 'scripts', 'run'), '--stop-sandbox'], cwd=ROOT, env=self.env,
                              capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            fail(f'--stop-sandbox ended with {done.returncode}: {done.stdout}{done.stderr}')
        if run.process.poll() is None:
            fail('scripts/run still runs after --stop-sandbox')
        if run.process.returncode != 0:
            fail(f'the program ended with {run.process.returncode} at --stop-sandbox: {run.output()}')
        for name, pid in (('the program', run.pids['program']), *((n, fresh[n]['pid']) for n in ('moto_server', 'fake-service'))):
            if alive(pid):
                fail(f'{name} (pid {pid}) still runs after --stop-sandbox')
        for path in (self.peers_file, self.pid_file):
            if os.path.exists(path):
                fail(f'{path} is still there after --stop-sandbox')


if __name__ == '__main__':
    Suite(sys.argv[1], sys.argv[2]).main()
