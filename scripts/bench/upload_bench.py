#!/usr/bin/env python3
"""Upload benchmarks: tessora-headless beside `aws s3 cp`, on one moto_server, in one run.

  scripts/bench/upload_bench.py BUILD_DIR [--quick]

1. one 1 GiB file: ours vs `aws s3 cp` with 8 MiB parts and 3 requests in flight (seconds, MiB/s);
2. five 256 MiB files at once: peak RSS of the host (VmHWM), limit 250 MiB;
3. 200 files of 64 KiB: files per second.
--quick divides the sizes by 16 for a smoke run. Peers are started on free loopback ports and stopped by pid.
"""
import json, os, queue, socket, subprocess, sys, tempfile, threading, time, urllib.request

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
        self.lines = queue.Queue()
        self.next = 1
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            if line.startswith('{'):
                self.lines.put(json.loads(line))

    def create(self, path, key):
        self.p.stdin.write(json.dumps({'id': self.next, 'cmd': 'create_upload_task',
                                       'args': {'request': {'file_path': path, 'remote_path': key}}}) + '\n')
        self.next += 1

    def wait_completed(self, count):
        done, failed = set(), []
        while len(done) + len(failed) < count:
            m = self.lines.get(timeout=600)
            ev = m.get('event', {}).get('event', {})
            if ev.get('type') == 'TaskCompleted':
                done.add(ev['data']['taskId'])
            elif ev.get('type') == 'TaskFailed':
                failed.append(ev['data'])
        if failed:
            raise SystemExit(f'uploads failed: {failed[:2]}')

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
        t0 = time.time()
        host.create(big, 'bench/big-ours.bin')
        host.wait_completed(1)
        ours = time.time() - t0
        t0 = time.time()
        subprocess.run(['aws', 's3', 'cp', big, 's3://bench/bench/big-cli.bin'], env=aws_env, check=True,
                       stdout=subprocess.DEVNULL)
        cli = time.time() - t0
        print(f'one {size // MIB} MiB file: ours {ours:.2f} s ({size / MIB / ours:.1f} MiB/s), '
              f'aws s3 cp {cli:.2f} s ({size / MIB / cli:.1f} MiB/s){"" if ours <= cli else "  SLOWER THAN aws s3 cp"}')
        os.remove(big)

        files = []
        for i in range(5):
            files.append(os.path.join(work, f'mid{i}.bin'))
            make_file(files[-1], 256 * MIB // scale)
        host.close()
        host = Host(exe, data, env)
        for i, f in enumerate(files):
            host.create(f, f'bench/mid{i}.bin')
        host.wait_completed(5)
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
        for i, f in enumerate(small):
            host.create(f, f'bench/small{i}.bin')
        host.wait_completed(200)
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
