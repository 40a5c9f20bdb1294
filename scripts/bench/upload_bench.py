#!/usr/bin/env python3
"""Upload benchmarks: tessora-headless beside `aws s3 cp`, on one moto_server with signature checks on, in one run.

  scripts/bench/upload_bench.py BUILD_DIR [--quick] [--load | --cpu-load] [--rounds N]
                                [--only big,five,small,tiny,pause] [--ours-only] [--profile FILE]

1. one 1 GiB file: ours vs `aws s3 cp` with 8 MiB parts and 3 requests in flight: aws as installed, with
   checksums only where required (the requests ours sends), and that with 16 MiB parts (the part size ours
   plans from 1 GiB); three rounds in turn after a warm-up. For each client: wall seconds, CPU seconds per
   GiB (user + system of the whole process), peak RSS; the hashing floor (MD5 + SHA-256 over 1 GiB in this
   process, through the same libcrypto), the ratios and the goal (CPU at most 0.8 x aws's on a quiet machine,
   at most aws's with --load);
2. five 256 MiB files at once: peak RSS of the host (VmHWM), limit 250 MiB;
3. 200 files of 64 KiB: files per second;
4. 2,000 files of 16 KiB: CPU milliseconds per file of ours, of `aws s3 cp --recursive` and of `rclone copy`
   (Debian's, /usr/bin), five transfers at a time each (ours runs five tasks at once); for ours also files per
   second (goal >= 9.5: the 100 ms dispatch tick allows 10) and the create_upload_task answer times (each
   file is created once the last answer came, as the interface does; goal p95 <= 50 ms). --ours-only leaves
   the other two clients out.
5. a pause of a 300 MiB upload with parts in flight while a sixth task waits: milliseconds from the command to
   its reply, to TaskPaused and to the waiting task's start.
--quick divides the sizes by 16 (the file counts of 4 by 10) and runs one round, for a smoke run. --load runs
stress-ng beside everything (CPU, memory and disk workers, one CPU worker per processor); --cpu-load runs
`stress-ng --cpu $(nproc)` alone instead. --only runs the named
cases alone; --rounds N sets the rounds of 1. --profile FILE records the host with `perf record -g` during the 1 GiB rounds and the small files
(read it with `perf report -i FILE`). Peers and the load are started on free loopback ports and stopped by pid.
"""
import statistics, hashlib, json, os, shutil, signal, socket, subprocess, sys, tempfile, threading, time, urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
MIB = 1 << 20
GIB = 1 << 30
TICK = os.sysconf('SC_CLK_TCK')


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
    data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
    req = urllib.request.Request(url, data, {'content-type': 'application/json'})
    urllib.request.urlopen(req, timeout=10).read()


def cpu_seconds(pid):
    """User + system seconds of a live process, all its threads."""
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def hashing_floor(size):
    """CPU seconds of MD5 and of SHA-256 over `size` bytes, hashed from a 1 MiB block (the floor of any
    uploader that sends both digests)."""
    block = os.urandom(MIB)
    out = []
    for make in (hashlib.md5, hashlib.sha256):
        h = make()
        t0 = time.thread_time()
        for _ in range(size // MIB):
            h.update(block)
        h.digest()
        out.append(time.thread_time() - t0)
    return out


class Host:
    def __init__(self, exe, data_dir, env):
        self.p = subprocess.Popen([exe, '--data-dir', data_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)
        self.cond = threading.Condition()
        self.replies, self.completed, self.failed = {}, set(), {}
        self.answer_seconds = []  # of every create_upload_task, in order
        self.events = []  # (monotonic seconds, type, data) of every event, in arrival order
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
                    self.events.append((time.monotonic(), ev.get('type'), ev.get('data', {})))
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
        sent = time.monotonic()
        self.p.stdin.write(json.dumps({'id': n, 'cmd': 'create_upload_task',
                                       'args': {'request': {'file_path': path, 'remote_path': key}}}) + '\n')
        with self.cond:
            if not self.cond.wait_for(lambda: n in self.replies, timeout=60):
                raise SystemExit('no reply to create_upload_task')
            reply = self.replies.pop(n)
        self.answer_seconds.append(time.monotonic() - sent)
        if not reply.get('ok'):
            raise SystemExit(f'create_upload_task failed: {reply}')
        return reply['value']['id']

    def call(self, cmd, args):
        """Sends one command and answers its reply."""
        n = self.next
        self.next += 1
        self.p.stdin.write(json.dumps({'id': n, 'cmd': cmd, 'args': args}) + '\n')
        with self.cond:
            if not self.cond.wait_for(lambda: n in self.replies, timeout=60):
                raise SystemExit(f'no reply to {cmd}')
            return self.replies.pop(n)

    def wait_event(self, kind, task, since=0.0, timeout=600):
        """The monotonic time of the first event `kind` of `task` at or after `since`."""
        def found():
            for at, t, d in self.events:
                if at >= since and t == kind and d.get('taskId') == task:
                    return at
            return None
        with self.cond:
            if not self.cond.wait_for(lambda: found() is not None, timeout=timeout):
                raise SystemExit(f'no {kind} for {task}')
            return found()

    def wait_completed(self, ids):
        with self.cond:
            self.cond.wait_for(lambda: all(i in self.completed or i in self.failed for i in ids), timeout=1800)
            failed = [self.failed[i] for i in ids if i in self.failed]
            missing = [i for i in ids if i not in self.completed and i not in self.failed]
        if failed or missing:
            raise SystemExit(f'uploads failed: {failed[:2]} missing: {missing[:2]}')

    def reset_peak_rss(self):
        with open(f'/proc/{self.p.pid}/clear_refs', 'w') as f:
            f.write('5')

    def peak_rss_mib(self):
        with open(f'/proc/{self.p.pid}/status') as f:
            for line in f:
                if line.startswith('VmHWM:'):
                    return int(line.split()[1]) / 1024
        return 0

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=60)


def option(name, default=None):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else default


def start_cpu_load():
    return subprocess.Popen(['stress-ng', '--cpu', str(os.cpu_count()), '--timeout', '900s'],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)


def start_load(work):
    """stress-ng beside the run: a CPU worker per processor, two memory workers and a disk writer, in a
    process group of its own (stopped by its pid)."""
    cpus = len(os.sched_getaffinity(0))
    scratch = os.path.join(work, 'load')
    os.makedirs(scratch)
    p = subprocess.Popen(['stress-ng', '--cpu', str(cpus), '--vm', '2', '--vm-bytes', '256M', '--hdd', '1',
                          '--hdd-bytes', '256M', '--temp-path', scratch, '--timeout', '3h', '--quiet'],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    print(f'load: stress-ng --cpu {cpus} --vm 2 --vm-bytes 256M --hdd 1 (pid {p.pid})')
    return p


def stop_load(p):
    os.killpg(p.pid, signal.SIGTERM)
    p.wait(timeout=30)


def small_files(host, work, moto, aws_env, scale, profile):
    """2,000 files of 16 KiB by each client: CPU milliseconds per file (ours from /proc, the others from
    wait4), and wall seconds; for ours also the files per second and the times of the create_upload_task
    answers (each file is created when the last answer came, as the interface does)."""
    count = 2000 // (10 if scale > 1 else 1)
    folder = os.path.join(work, 'tiny')
    os.makedirs(folder)
    paths = []
    for i in range(count):
        paths.append(os.path.join(folder, f't{i:04}.bin'))
        with open(paths[-1], 'wb') as f:
            f.write(os.urandom(16 * 1024))
    debian_aws = '/usr/bin/aws'
    rclone = '/usr/bin/rclone'
    for tool in (debian_aws, rclone):
        if not os.path.exists(tool) and '--ours-only' not in sys.argv:
            raise SystemExit(f'{tool} is missing: scripts/install-deps --bench')
    aws_cfg = os.path.join(work, 'aws-small.cfg')
    with open(aws_cfg, 'w') as f:
        f.write('[default]\ns3 =\n  max_concurrent_requests = 5\n')
    env = dict(aws_env, AWS_CONFIG_FILE=aws_cfg)
    # rclone takes AWS_CA_BUNDLE and the like from the environment; moto is plain HTTP.
    rclone_env = dict({k: v for k, v in os.environ.items() if not k.startswith('AWS_')}, RCLONE_CONFIG_BENCH_TYPE='s3', RCLONE_CONFIG_BENCH_PROVIDER='Other',
                      RCLONE_CONFIG_BENCH_ACCESS_KEY_ID=aws_env['AWS_ACCESS_KEY_ID'],
                      RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY=aws_env['AWS_SECRET_ACCESS_KEY'],
                      RCLONE_CONFIG_BENCH_ENDPOINT=moto, RCLONE_CONFIG_BENCH_REGION='us-east-1',
                      RCLONE_CONFIG=os.path.join(work, 'rclone.conf'))
    clients = {
        # No listing of the destination: moto refuses the signature of a listing with a prefix.
        'rclone copy': ([rclone, 'copy', folder, 'bench:bench/tiny-rclone', '--transfers', '5', '--checkers', '5',
                         '--no-check-dest', '--no-traverse', '-q'], rclone_env),
        'aws s3 cp --recursive': ([debian_aws, '--endpoint-url', moto, 's3', 'cp', '--recursive', '--quiet', folder,
                                   's3://bench/tiny-aws/'], env),
    }
    out = {}
    profiler = None
    if profile:
        # BENCH_PERF_EVENT=sched:sched_switch records where the threads wait instead of where they run.
        event = ['-e', os.environ['BENCH_PERF_EVENT']] if os.environ.get('BENCH_PERF_EVENT') else ['-F', '999']
        profiler = subprocess.Popen(['perf', 'record', *event, '-g', '-o', profile + '.small', '-p',
                                     str(host.p.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t0 = time.time()
    cpu0 = cpu_seconds(host.p.pid)
    host.answer_seconds.clear()
    host.wait_completed([host.create(p, f'bench/tiny-ours/{i}.bin') for i, p in enumerate(paths)])
    out['ours'] = (time.time() - t0, cpu_seconds(host.p.pid) - cpu0)
    if profiler:
        profiler.send_signal(2)
        profiler.wait(timeout=60)
    answers = sorted(host.answer_seconds)
    p95 = answers[int(0.95 * (len(answers) - 1))]
    wall = out['ours'][0]
    print(f'{count} files of 16 KiB, ours: {wall:.2f} s, {count / wall:.2f} files/s (goal >= 9.5: '
          f'{"met" if count / wall >= 9.5 else "MISSED"}); create_upload_task answer median '
          f'{statistics.median(answers) * 1000:.1f} ms, p95 {p95 * 1000:.1f} ms (goal <= 50 ms: '
          f'{"met" if p95 <= 0.05 else "MISSED"}), max {answers[-1] * 1000:.1f} ms', flush=True)
    if '--ours-only' in sys.argv:
        return
    for name, (cmd, cenv) in clients.items():
        t0 = time.time()
        child = subprocess.Popen(cmd, env=cenv, stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            raise SystemExit(f'{name} failed')
        out[name] = (time.time() - t0, usage.ru_utime + usage.ru_stime)
    versions = subprocess.run([debian_aws, '--version'], capture_output=True, text=True).stdout.split()[0] + ', ' + \
        subprocess.run([rclone, 'version'], capture_output=True, text=True).stdout.split('\n')[0]
    print(f'{count} files of 16 KiB, five at a time ({versions}):')
    for name, (wall, cpu) in out.items():
        print(f'  {name:24} {wall:6.2f} s {count / wall:6.1f} files/s {cpu * 1000 / count:6.2f} CPU ms/file')
    ok = out['ours'][1] <= out['rclone copy'][1]
    print(f'  goal: CPU per file <= rclone\'s {"met" if ok else "MISSED"}'
          f' (ours / rclone {out["ours"][1] / out["rclone copy"][1]:.2f}, ours / aws {out["ours"][1] / out["aws s3 cp --recursive"][1]:.2f})')
    shutil.rmtree(folder)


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
    rounds = int(option('--rounds', 1 if '--quick' in sys.argv else 3))
    only = set(option('--only', 'big,five,small,tiny,pause').split(','))
    profile = option('--profile')
    exe = os.path.join(build, 'tessora-headless')
    work = tempfile.mkdtemp(prefix='tessora-bench-')
    children = []
    load = None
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
        aws = shutil.which('aws')
        if shutil.which('pyenv'):  # the program itself, not the shim: no shell start-up in its CPU time
            found = subprocess.run(['pyenv', 'which', 'aws'], capture_output=True, text=True)
            if found.returncode == 0:
                aws = found.stdout.strip()
        aws_env = dict(os.environ, AWS_ACCESS_KEY_ID='AKIABOOTSTRAP0000000', AWS_SECRET_ACCESS_KEY='bootstrap',
                       AWS_DEFAULT_REGION='us-east-1', AWS_ENDPOINT_URL=moto, AWS_CONFIG_FILE=os.path.join(work, 'aws.cfg'))
        with open(aws_env['AWS_CONFIG_FILE'], 'w') as f:
            f.write('[default]\ns3 =\n  multipart_chunksize = 8MB\n  multipart_threshold = 8MB\n  max_concurrent_requests = 3\n')

        def iam(*args):
            return json.loads(subprocess.run([aws, 'iam', *args, '--output', 'json'], env=aws_env, check=True,
                                             capture_output=True, text=True).stdout or '{}')

        # Signature checks on, as a real store: an IAM user whose key signs the aws calls and moto's AssumeRole,
        # and a role whose temporary credentials the host gets from the fake service.
        allow = json.dumps({'Version': '2012-10-17', 'Statement': [{'Effect': 'Allow', 'Action': '*', 'Resource': '*'}]})
        trust = json.dumps({'Version': '2012-10-17', 'Statement': [{'Effect': 'Allow', 'Principal': {'AWS': '*'},
                                                                    'Action': 'sts:AssumeRole'}]})
        iam('create-user', '--user-name', 'bench')
        key = iam('create-access-key', '--user-name', 'bench')['AccessKey']
        iam('put-user-policy', '--user-name', 'bench', '--policy-name', 'all', '--policy-document', allow)
        role = iam('create-role', '--role-name', 'uploader', '--assume-role-policy-document', trust)['Role']['Arn']
        iam('put-role-policy', '--role-name', 'uploader', '--policy-name', 'all', '--policy-document', allow)
        post(moto + '/moto-api/reset-auth', '0')
        aws_env.update(AWS_ACCESS_KEY_ID=key['AccessKeyId'], AWS_SECRET_ACCESS_KEY=key['SecretAccessKey'])
        wrong = subprocess.run([aws, 's3', 'ls'], env=dict(aws_env, AWS_SECRET_ACCESS_KEY='wrong'),
                               capture_output=True)
        if wrong.returncode == 0:
            raise SystemExit('moto_server does not check signatures')
        subprocess.run([aws, 's3', 'mb', 's3://bench'], env=aws_env, check=True, stdout=subprocess.DEVNULL)
        post(service_url + '/__control/sts-moto', {'endpoint': moto, 'accessKeyId': key['AccessKeyId'],
                                                   'secretAccessKey': key['SecretAccessKey'], 'roleArn': role,
                                                   'bucket': 'bench', 'region': 'us-east-1'})
        post(service_url + '/__control/sts', {'expect': {'userId': 'bench', 'token': 'bench-token'}})
        data = os.path.join(work, 'data')
        os.makedirs(data)
        with open(os.path.join(data, 'store-oversea.json'), 'w') as f:
            json.dump({'requestToken': {'userId': 'bench', 'orgId': 'o', 'token': 'bench-token'}}, f)
        env = dict(os.environ, TESSORA_API_BASE_URL=service_url, AWS_ENDPOINT_URL_S3=moto)

        if '--load' in sys.argv:
            load = start_load(work)
        elif '--cpu-load' in sys.argv:
            load = start_cpu_load()
        host = Host(exe, data, env)
        if 'big' in only:
            big_file(host, aws, aws_env, moto, work, scale, rounds, profile)
        if 'five' in only:
            host.close()
            host = Host(exe, data, env)
            five_files(host, work, scale)
        if 'small' in only:
            small = []
            for i in range(200):
                small.append(os.path.join(work, f's{i}.bin'))
                make_file(small[-1], 64 * 1024)
            t0 = time.time()
            host.wait_completed([host.create(f, f'bench/small{i}.bin') for i, f in enumerate(small)])
            took = time.time() - t0
            print(f'200 files of 64 KiB: {200 / took:.1f} files/s ({took:.2f} s)')
        if 'tiny' in only:
            small_files(host, work, moto, aws_env, scale, profile)
        if 'pause' in only:
            pause_case(host, work, scale)
        host.close()
    finally:
        if load:
            stop_load(load)
        for c in children:
            c.terminate()
            c.wait(timeout=10)
        subprocess.run(['rm', '-rf', work])


def pause_case(host, work, scale):
    """Five uploads of 300 MiB fill the slots, a sixth small one waits; the first is paused while its parts are
    in flight. Prints the times from the pause command to its reply, to TaskPaused, and to the sixth task's
    start (its slot freed); then the resume completes it."""
    size = 300 * MIB // scale
    ids = []
    for i in range(5):
        path = os.path.join(work, f'p{i}.bin')
        make_file(path, size)
        ids.append(host.create(path, f'bench/pause{i}.bin'))
    small = os.path.join(work, 'p-small.bin')
    make_file(small, 64 * 1024)
    queued = host.create(small, 'bench/pause-small.bin')
    host.wait_event('ChunkUploadCompleted', ids[0])
    t0 = time.monotonic()
    reply = host.call('pause_task', {'taskId': ids[0]})
    t_reply = time.monotonic()
    if not reply.get('ok'):
        raise SystemExit(f'pause_task failed: {reply}')
    t_paused = host.wait_event('TaskPaused', ids[0], t0)
    t_next = host.wait_event('ChunkUploadStarted', queued)
    print(f'pause of a {size // MIB} MiB upload with parts in flight: reply {1000 * (t_reply - t0):.0f} ms, '
          f'TaskPaused {1000 * (t_paused - t0):.0f} ms, next queued task started {1000 * (t_next - t0):.0f} ms')
    host.wait_completed(ids[1:] + [queued])
    host.call('resume_task', {'taskId': ids[0]})
    host.wait_completed(ids[:1])


def big_file(host, aws, aws_env, moto, work, scale, rounds, profile):
    big = os.path.join(work, 'big.bin')
    size = 1024 * MIB // scale
    make_file(big, size)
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
    runs = {'ours': [], **{name: [] for name in envs}}  # (wall s, CPU s, peak RSS MiB) per round
    floors = []  # (MD5 s, SHA-256 s) per round

    def upload(name, key, path=big):
        """One upload; answers wall seconds, CPU seconds and peak RSS (MiB) of the client."""
        t0 = time.time()
        if name == 'ours':
            host.reset_peak_rss()
            cpu0 = cpu_seconds(host.p.pid)
            host.wait_completed([host.create(path, key)])
            wall = time.time() - t0
            return wall, cpu_seconds(host.p.pid) - cpu0, host.peak_rss_mib()
        child = subprocess.Popen([aws, 's3', 'cp', path, 's3://bench/' + key], env=envs[name],
                                 stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.time() - t0
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode != 0:
            raise SystemExit(f'{name} failed with {child.returncode}')
        return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024

    def remove_all(prefix):
        # moto refuses the signature of a listing with a prefix (it signs the query differently), so the
        # checks are off for the clean-up alone.
        post(moto + '/moto-api/reset-auth', 'inf')
        subprocess.run([aws, 's3', 'rm', '--recursive', '--quiet', 's3://bench/' + prefix], env=aws_env, check=True,
                       stdout=subprocess.DEVNULL)
        post(moto + '/moto-api/reset-auth', '0')

    # One small multipart upload each first: moto loads its S3 and STS code on first use, and the host
    # fetches its storage credentials once per run; neither belongs to the first timed upload.
    warm = os.path.join(work, 'warm.bin')
    make_file(warm, 24 * MIB)
    for name in runs:
        upload(name, 'warm/' + name.replace(' ', '-').replace(',', ''), warm)
    # moto's first object of this size grows its heap; that belongs to no uploader either.
    upload('aws s3 cp', 'warm/full.bin')
    remove_all('warm/')
    names = list(runs)
    profiler = None
    if profile:
        profiler = subprocess.Popen(['perf', 'record', '-F', '999', '-g', '-o', profile, '-p', str(host.p.pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for r in range(rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:  # each uploader first in turn
            runs[name].append(upload(name, f'bench/{name.replace(" ", "-").replace(",", "")}-{r}.bin'))
            # moto is the slower end (its CPU time is about the wall time of an upload) and slows down as
            # its memory grows, so every upload meets it with the same objects stored.
            remove_all('bench/')
        floors.append(hashing_floor(size))
    if profiler:
        profiler.send_signal(2)
        profiler.wait(timeout=60)
    gib = size / GIB
    mean = {k: [sum(run[i] for run in v) / len(v) for i in range(3)] for k, v in runs.items()}
    wall = {k: m[0] for k, m in mean.items()}
    cpu = {k: m[1] / gib for k, m in mean.items()}  # CPU s/GiB
    rss = {k: max(run[2] for run in v) for k, v in runs.items()}
    md5_s, sha_s = (sum(f[i] for f in floors) / len(floors) for i in range(2))
    floor = (md5_s + sha_s) / gib
    print(f'one {size // MIB} MiB file, 3 parts in flight, {rounds} rounds (means; peak RSS: the highest):')
    for name in runs:
        print(f'  {name:36} {wall[name]:6.2f} s {size / MIB / wall[name]:6.1f} MiB/s {cpu[name]:5.2f} CPU s/GiB'
              f' {rss[name]:4.0f} MiB   runs: ' + ', '.join(f'{w:.2f} s/{c / gib:.2f}/{m:.0f} MiB' for w, c, m in runs[name]))
    print(f'  hashing floor (MD5 + SHA-256)        {floor:5.2f} CPU s/GiB (MD5 {size / 1e6 / md5_s:.0f} MB/s,'
          f' SHA-256 {size / 1e6 / sha_s:.0f} MB/s)')
    for name in ('aws s3 cp, checksums when required', 'aws s3 cp, as above, 16 MiB parts'):
        print(f'  ours / {name}: wall {wall["ours"] / wall[name]:.2f}, CPU {cpu["ours"] / cpu[name]:.2f},'
              f' peak RSS {rss["ours"] / rss[name]:.2f}')
    same = 'aws s3 cp, as above, 16 MiB parts'
    # On a quiet machine ours should stay well below aws; beside the load, at most level with it.
    share = 1.0 if '--load' in sys.argv else 0.8
    checks = [(f'CPU <= {share:g} x aws ({cpu["ours"] / cpu[same]:.2f} x)', cpu['ours'] <= share * cpu[same]),
              (f'CPU <= 1.3 x floor ({cpu["ours"] / floor:.2f} x)', cpu['ours'] <= 1.3 * floor),
              ('wall <= 1.05 x aws', wall['ours'] <= 1.05 * wall[same]),
              ('peak RSS <= 80 MiB', rss['ours'] <= 80)]
    print(f'  goal against {same}: ' + ', '.join(f'{what} {"met" if ok else "MISSED"}' for what, ok in checks))
    os.remove(big)


def five_files(host, work, scale):
    files = []
    for i in range(5):
        files.append(os.path.join(work, f'mid{i}.bin'))
        make_file(files[-1], 256 * MIB // scale)
    host.wait_completed([host.create(f, f'bench/mid{i}.bin') for i, f in enumerate(files)])
    rss = host.peak_rss_mib()
    print(f'five {256 // scale} MiB files at once: peak RSS {rss:.0f} MiB (limit 250 MiB)'
          f'{"" if rss < 250 else "  OVER THE LIMIT"}')
    for f in files:
        os.remove(f)


if __name__ == '__main__':
    main()
