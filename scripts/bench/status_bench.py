#!/usr/bin/env python3
"""Task lists of a large store through tessora-headless: "get_tasks_by_status" and "get_tasks_by_status_fast"
for Pending, and "get_all_tasks".

  scripts/bench/status_bench.py BUILD_DIR [--sizes 10000,100000] [--repeats 3] [--only CMD] [--profile FILE]

For each size, a fresh data folder whose tasks.db holds that many Pending tasks of 16 KiB (one snapshot made
by the host itself, copied with new ids straight into the store), then a host on it. Each command runs
--repeats times; per command it prints the median CPU seconds of the host's threads during the call (from
/proc/PID/task/*/schedstat), the reply's size, the host's memory peak above its RSS before the call (VmHWM
after a reset through clear_refs) and the wall seconds. Goals at the largest size: fast <= 0.5 x the plain
form's CPU; CPU per task of fast and of get_all_tasks at most 1.3 x their figure at the smallest size (linear);
peak <= 3 x the reply for both.
"""
import argparse, json, os, socket, sqlite3, statistics, subprocess, sys, tempfile, threading, time, uuid


# The host queues the stored Pending tasks at start. Their credential requests go to a listener that takes
# connections and never answers, so the five dispatched ones wait there and the store stays as filled.
SILENT = socket.socket()
SILENT.bind(('127.0.0.1', 0))
SILENT.listen(64)


class Host:
    def __init__(self, exe, data_dir):
        env = dict(os.environ, TESSORA_API_BASE_URL=f'http://127.0.0.1:{SILENT.getsockname()[1]}')
        self.p = subprocess.Popen([exe, '--data-dir', data_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env)
        self.cond = threading.Condition()
        self.replies = {}
        self.next = 1
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            if line.startswith(b'{"event"'):
                continue
            m = json.loads(line)
            with self.cond:
                self.replies[m['id']] = (time.monotonic(), m, len(line))
                self.cond.notify_all()

    def call(self, cmd, args):
        rid = self.next
        self.next += 1
        self.p.stdin.write((json.dumps({'id': rid, 'cmd': cmd, 'args': args}) + '\n').encode())
        self.p.stdin.flush()
        with self.cond:
            self.cond.wait_for(lambda: rid in self.replies, 900)
            return self.replies.pop(rid)

    def cpu_seconds(self):
        total = 0
        for t in os.listdir(f'/proc/{self.p.pid}/task'):
            try:
                with open(f'/proc/{self.p.pid}/task/{t}/schedstat') as f:
                    total += int(f.read().split()[0])
            except OSError:
                pass
        return total / 1e9

    def memory_kib(self, field):
        with open(f'/proc/{self.p.pid}/status') as f:
            for line in f:
                if line.startswith(field + ':'):
                    return int(line.split()[1])
        return 0

    def reset_peak(self):
        with open(f'/proc/{self.p.pid}/clear_refs', 'w') as f:
            f.write('5')

    def close(self):
        self.p.stdin.close()
        self.p.wait(300)


def template(exe, d):
    """One snapshot as the host stores it, set Pending."""
    path = os.path.join(d, 'file.bin')
    with open(path, 'wb') as f:
        f.write(os.urandom(16384))
    host = Host(exe, d)
    _, reply, _ = host.call('create_upload_task', {'request': {'file_path': path, 'remote_path': 'bench/x.bin'}})
    host.call('pause_all_tasks', {})
    host.close()
    db = sqlite3.connect(os.path.join(d, 'tasks.db'))
    key = 'upload:' + reply['value']['id']
    (text,) = db.execute('SELECT value FROM kv WHERE key = ?', (key,)).fetchone()
    db.execute("DELETE FROM kv WHERE key LIKE 'upload:%' OR key LIKE 'checkpoint:%'")
    db.execute('DELETE FROM task_status')
    db.commit()
    db.close()
    snap = json.loads(text)
    snap['task']['status'] = 'Pending'
    snap['task']['error'] = None
    snap['task']['started_at'] = None
    return path, snap


def fill(d, snap, size):
    # A sign-in, so a dispatched task asks the silent listener for credentials instead of failing at once.
    for name in ('store.json', 'store-oversea.json'):
        with open(os.path.join(d, name), 'w') as f:
            json.dump({'requestToken': {'userId': 'bench', 'token': 'bench'}}, f)
    db = sqlite3.connect(os.path.join(d, 'tasks.db'))
    now = snap['last_updated']
    rows, status = [], []
    for i in range(size):
        tid = str(uuid.uuid4())
        snap['task']['id'] = tid
        snap['task']['remote_path'] = f'bench/{i:06d}.bin'
        rows.append(('upload:' + tid, json.dumps(snap, separators=(',', ':'), ensure_ascii=False), now, now))
        status.append((tid, 'Pending'))
    db.executemany('INSERT INTO kv (key, value, created_at, updated_at) VALUES (?, ?, ?, ?)', rows)
    db.executemany('INSERT INTO task_status (task_id, status) VALUES (?, ?)', status)
    db.commit()
    db.close()


def measure(host, cmd, args, repeats):
    runs = []
    for _ in range(repeats):
        host.reset_peak()
        before_rss = host.memory_kib('VmRSS')
        cpu0, t0 = host.cpu_seconds(), time.monotonic()
        answered, reply, line = host.call(cmd, args)
        cpu = host.cpu_seconds() - cpu0
        peak = max(0, host.memory_kib('VmHWM') - before_rss) / 1024
        runs.append((cpu, answered - t0, peak, line, len(reply.get('value') or [])))
    return (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs),
            max(r[2] for r in runs), runs[0][3] / 2**20, runs[0][4])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('build_dir')
    ap.add_argument('--sizes', default='10000,100000')
    ap.add_argument('--repeats', type=int, default=3)
    ap.add_argument('--only', help='one command')
    ap.add_argument('--profile', help='perf record -g of the host during the calls of the largest size')
    a = ap.parse_args()
    exe = os.path.join(a.build_dir, 'tessora-headless')
    sizes = [int(s) for s in a.sizes.split(',')]
    cases = [('get_tasks_by_status', {'status': 'Pending'}), ('get_tasks_by_status_fast', {'status': 'Pending'}),
             ('get_all_tasks', {})]
    figures = {}
    for size in sizes:
        with tempfile.TemporaryDirectory(prefix='tessora-status-bench-') as d:
            _, snap = template(exe, d)
            fill(d, snap, size)
            host = Host(exe, d)
            host.call('get_system_status', {})
            perf = None
            if a.profile and size == sizes[-1]:
                perf = subprocess.Popen(['perf', 'record', '-g', '-o', a.profile, '-p', str(host.p.pid)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(1)
            for cmd, args in cases:
                if a.only and cmd != a.only:
                    continue
                cpu, wall, peak, mib, count = measure(host, cmd, args, a.repeats)
                figures[(size, cmd)] = (cpu, peak, mib)
                print(f'{size:>7} tasks  {cmd:<25} {count:>7} answered  CPU {cpu:7.2f} s ({cpu / size * 1e6:6.1f} us/task)'
                      f'  wall {wall:6.2f} s  reply {mib:6.1f} MiB  peak +{peak:6.1f} MiB ({peak / mib:4.1f} x reply)',
                      flush=True)
            if perf:
                perf.send_signal(2)
                perf.wait(60)
            host.close()
    if a.only:
        return
    big, small = sizes[-1], sizes[0]
    ok = True

    def goal(text, met):
        nonlocal ok
        ok = ok and met
        print(f'goal {text}: {"met" if met else "MISSED"}')

    fast, plain = figures[(big, 'get_tasks_by_status_fast')], figures[(big, 'get_tasks_by_status')]
    goal(f'fast <= 0.5 x plain CPU at {big} ({fast[0] / plain[0]:.2f} x)', fast[0] <= 0.5 * plain[0])
    for cmd in ('get_tasks_by_status_fast', 'get_all_tasks'):
        if big != small:
            per_big, per_small = figures[(big, cmd)][0] / big, figures[(small, cmd)][0] / small
            goal(f'{cmd} linear {small}..{big} ({per_big / per_small:.2f} x per task)', per_big <= 1.3 * per_small)
        cpu, peak, mib = figures[(big, cmd)]
        goal(f'{cmd} peak <= 3 x reply at {big} ({peak / mib:.1f} x)', peak <= 3 * mib)
    sys.exit(0 if ok else 1)


if __name__ == '__main__':
    main()
