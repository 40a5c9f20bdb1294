#!/usr/bin/env python3
"""Upload benchmarks: tessora-headless beside `aws s3 cp`, on one moto_server, in one run.

  scripts/bench/upload_bench.py BUILD_DIR [--quick]

1. one 1 GiB file: ours vs `aws s3 cp` with 8 MiB parts and 3 requests in flight (seconds, MiB/s): aws as
   installed, with checksums only where required (the requests ours sends), and that with 16 MiB parts (the
   part size ours plans from 1 GiB); three rounds in turn after a warm-up;
2. five 256 MiB files at once: peak RSS of the host (VmHWM), limit 250 MiB;
3. 200 files of 64 KiB: files per second.
--quick divides the sizes by 16 and runs one round, for a smoke run. Peers are started on free loopback
ports and stopped by pid.
"""
import json, os, socket, subprocess, sys, tempfile, threading, time, urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
MIB = 1 << 20


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_http(url, limit=30):
    end = time.time() + limit
    while time.time() < end:
        try:
            urllib.request.urlopen(url, timeout=2)
            return
        except urllib.error.HTTPError:
            return
        except Exception:
            time.sleep(0.1)
    raise SystemExit(f'peer at {url} did not start')


def post(url, body):
    req = urllib.request.Request(url, json.dumps(body).encode(), {'content-type': 'application/json'})
    urllib.request.urlopen(req, timeout=10).read()


class Host:
    def __init__(self, exe, data_dir, env):
        self.p = subprocess.Popen([exe, '--data-dir', data_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)
        self.cond = threading.Condition()
        self.replies, self.completed, self.failed = {}, set(), {}
        self.next = 1
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            if not line.startswith('{'):
                continue
            m = json.loads(line)
            with self.cond:
                if 'event' in m:
                    ev = m['event'].get('event', {})
                    if ev.get('type') == 'TaskCompleted':
                        self.completed.add(ev['data']['taskId'])
                    elif ev.get('type') == 'TaskFailed':
                        self.failed[ev['data']['taskId']] = ev['data']
                elif 'id' in m:
                    self.replies[m['id']] = m
                self.cond.notify_all()

    def create(self, path, key):
        """Sends create_upload_task and answers the new task's id."""
        n = self.next
        self.next += 1
        self.p.stdin.write(json.dumps({'id': n, 'cmd': 'create_upload_task',
                                       'args': {'request': {'file_path': path, 'remote_path': key}}}) + '\n')
        with self.cond:
            if not self.cond.wait_for(lambda: n in self.replies, timeout=60):
                raise SystemExit('no reply to create_upload_task')
            reply = self.replies.pop(n)
        if not reply.get('ok'):
            raise SystemExit(f'create_upload_task failed: {reply}')
        return reply['value']['id']

    def wait_completed(self, ids):
        with self.cond:
            self.cond.wait_for(lambda: all(i in self.completed or i in self.failed for i in ids), timeout=1800)
            failed = [self.failed[i] for i in ids if i in self.failed]
            missing = [i for i in ids if i not in self.completed and i not in self.failed]
        if failed or missing:
            raise SystemExit(f'uploads failed: {failed[:2]} missing: {missing[:2]}')

    def peak_rss_mib(self):
        with open(f'/proc/{self.p.pid}/status') as f:
            for line in f:
                if line.startswith('VmHWM:'):
                    return int(line.split()[1]) / 1024
        return 0

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=60)


def make_file(path, size):
    with open(path, 'wb') as f:
        left = size
        while left:
            n = min(left, 8 * MIB)
            f.write(os.urandom(n))
            left -= n


def main():
    build = os.path.abspath(sys.argv[1])
    scale = 16 if '--quick' in sys.argv else 1
    rounds = 1 if '--quick' in sys.argv else 3
    exe = os.path.join(build, 'tessora-headless')
    work = tempfile.mkdtemp(prefix='tessora-bench-')
    children = []
    try:
        moto_port = free_port()
        children.append(subprocess.Popen(['moto_server', '-H', '127.0.0.1', '-p', str(moto_port)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        moto = f'http://127.0.0.1:{moto_port}'
        wait_http(moto)
        service = subprocess.Popen(['node', os.path.join(ROOT, 'tests/peers/fake-service/server.js'), '0'],
                                   stdout=subprocess.PIPE, text=True)
        children.append(service)
        service_url = 'http://127.0.0.1:' + service.stdout.readline().split()[1]
        aws_env = dict(os.environ, AWS_ACCESS_KEY_ID='bench', AWS_SECRET_ACCESS_KEY='bench',
                       AWS_DEFAULT_REGION='us-east-1', AWS_ENDPOINT_URL=moto, AWS_CONFIG_FILE=os.path.join(work, 'aws.cfg'))
        with open(aws_env['AWS_CONFIG_FILE'], 'w') as f:
            f.write('[default]\ns3 =\n  multipart_chunksize = 8MB\n  multipart_threshold = 8MB\n  max_concurrent_requests = 3\n')
        subprocess.run(['aws', 's3', 'mb', 's3://bench'], env=aws_env, check=True, stdout=subprocess.DEVNULL)
        post(service_url + '/__control/sts-moto', {'endpoint': moto, 'accessKeyId': 'bench', 'secretAccessKey': 'bench',
                                                   'roleArn': 'arn:aws:iam::123456789012:role/bench', 'bucket': 'bench',
                                                   'region': 'us-east-1'})
        post(service_url + '/__control/sts', {'expect': {'userId': 'bench', 'token': 'bench-token'}})
        data = os.path.join(work, 'data')
        os.makedirs(data)
        with open(os.path.join(data, 'store-oversea.json'), 'w') as f:
            json.dump({'requestToken': {'userId': 'bench', 'orgId': 'o', 'token': 'bench-token'}}, f)
        env = dict(os.environ, TESSORA_API_BASE_URL=service_url, AWS_ENDPOINT_URL_S3=moto)

        big = os.path.join(work, 'big.bin')
        size = 1024 * MIB // scale
        make_file(big, size)
        host = Host(exe, data, env)
        # aws s3 cp twice: as installed (it declares CRC32 checksums for the upload and its parts) and with
        # checksums only where required, which sends the requests ours sends (no checksum of its own).
        # moto completes an upload without a declared checksum through a whole-object copy, so only the
        # second is the same work for the peer.
        # Ours plans a file of 1 GiB or more in 16 MiB parts, so the fourth run gives aws s3 cp that part size too.
        plain_env = dict(aws_env, AWS_REQUEST_CHECKSUM_CALCULATION='when_required')
        plain16_env = dict(plain_env, AWS_CONFIG_FILE=os.path.join(work, 'aws16.cfg'))
        with open(plain16_env['AWS_CONFIG_FILE'], 'w') as f:
            f.write('[default]\ns3 =\n  multipart_chunksize = 16MB\n  multipart_threshold = 8MB\n'
                    '  max_concurrent_requests = 3\n')
        envs = {'aws s3 cp': aws_env, 'aws s3 cp, checksums when required': plain_env,
                'aws s3 cp, as above, 16 MiB parts': plain16_env}
        times = {'ours': [], **{name: [] for name in envs}}

        def upload(name, key, path=big):
            t0 = time.time()
            if name == 'ours':
                host.wait_completed([host.create(path, key)])
            else:
                subprocess.run(['aws', 's3', 'cp', path, 's3://bench/' + key], env=envs[name], check=True,
                               stdout=subprocess.DEVNULL)
            return time.time() - t0

        # One small multipart upload each first: moto loads its S3 and STS code on first use, and the host
        # fetches its storage credentials once per run; neither belongs to the first timed upload.
        warm = os.path.join(work, 'warm.bin')
        make_file(warm, 24 * MIB)
        for name in times:
            upload(name, 'warm/' + name.replace(' ', '-').replace(',', ''), warm)
        # moto's first object of this size grows its heap; that belongs to no uploader either.
        upload('aws s3 cp', 'warm/full.bin')
        subprocess.run(['aws', 's3', 'rm', '--recursive', '--quiet', 's3://bench/warm/'], env=aws_env, check=True,
                       stdout=subprocess.DEVNULL)
        names = list(times)
        for r in range(rounds):
            for name in names[r % len(names):] + names[:r % len(names)]:  # each uploader first in turn
                times[name].append(upload(name, f'bench/{name.replace(" ", "-").replace(",", "")}-{r}.bin'))
            # Free moto's memory between rounds.
            subprocess.run(['aws', 's3', 'rm', '--recursive', '--quiet', 's3://bench/bench/'], env=aws_env,
                           check=True, stdout=subprocess.DEVNULL)
        mean = {k: sum(v) / len(v) for k, v in times.items()}
        print(f'one {size // MIB} MiB file, 3 parts in flight, {rounds} rounds (mean seconds, MiB/s):')
        for name, secs in mean.items():
            print(f'  {name:36} {secs:6.2f} s  {size / MIB / secs:6.1f} MiB/s   runs: '
                  + ', '.join(f'{t:.2f}' for t in times[name]))
        for name in ('aws s3 cp, checksums when required', 'aws s3 cp, as above, 16 MiB parts'):
            same = mean[name]
            print(f'  ours vs {name}: {"not slower" if mean["ours"] <= same else "SLOWER"}'
                  f' ({(same - mean["ours"]) / same * 100:+.0f} %)')
        os.remove(big)

        files = []
        for i in range(5):
            files.append(os.path.join(work, f'mid{i}.bin'))
            make_file(files[-1], 256 * MIB // scale)
        host.close()
        host = Host(exe, data, env)
        host.wait_completed([host.create(f, f'bench/mid{i}.bin') for i, f in enumerate(files)])
        rss = host.peak_rss_mib()
        print(f'five {256 // scale} MiB files at once: peak RSS {rss:.0f} MiB (limit 250 MiB)'
              f'{"" if rss < 250 else "  OVER THE LIMIT"}')
        for f in files:
            os.remove(f)

        small = []
        for i in range(200):
            small.append(os.path.join(work, f's{i}.bin'))
            make_file(small[-1], 64 * 1024)
        t0 = time.time()
        host.wait_completed([host.create(f, f'bench/small{i}.bin') for i, f in enumerate(small)])
        took = time.time() - t0
        print(f'200 files of 64 KiB: {200 / took:.1f} files/s ({took:.2f} s)')
        host.close()
    finally:
        for c in children:
            c.terminate()
            c.wait(timeout=10)
        subprocess.run(['rm', '-rf', work])


if __name__ == '__main__':
    main()
