#!/usr/bin/env python3
"""Batch creation through tessora-headless: "create_batch_upload_tasks" with many entries.

  scripts/bench/batch_bench.py BUILD_DIR [--sizes 10000,100000] [--files 1000]

For each size, a fresh data folder and host: one batch whose entries cycle over FILES small files (the
same file listed twice becomes two tasks), while a "get_system_status" request is sent every 50 ms.
Prints per size: seconds until the batch's reply, the tasks it created, the slowest and the median answer
of the side requests sent meanwhile, the host's peak RSS (VmHWM) and the seconds until the host is idle
again (a side request answered in under 50 ms after the reply). Goal: 10,000 entries in <= 2 s, 100,000
in <= 20 s. The host's uploads have no service to reach and fail; that is part of the load.
"""
import argparse, json, os, statistics, subprocess, sys, tempfile, threading, time


class Host:
    def __init__(self, exe, data_dir):
        env = dict(os.environ, TESSORA_API_BASE_URL='http://127.0.0.1:9')
        self.p = subprocess.Popen([exe, '--data-dir', data_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env)
        self.cond = threading.Condition()
        self.replies, self.events = {}, 0
        self.next = 1
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            m = json.loads(line)
            with self.cond:
                if 'event' in m:
                    self.events += 1
                else:
                    self.replies[m['id']] = (time.monotonic(), m)
                    self.cond.notify_all()

    def send(self, cmd, args):
        with self.lock:
            rid = self.next
            self.next += 1
            self.p.stdin.write((json.dumps({'id': rid, 'cmd': cmd, 'args': args}) + '\n').encode())
            self.p.stdin.flush()
        return rid

    def wait(self, rid, limit=600):
        with self.cond:
            self.cond.wait_for(lambda: rid in self.replies, limit)
            return self.replies.get(rid)

    def peak_rss_mib(self):
        with open(f'/proc/{self.p.pid}/status') as f:
            for line in f:
                if line.startswith('VmHWM:'):
                    return int(line.split()[1]) / 1024
        return 0.0

    def close(self):
        self.p.stdin.close()
        self.p.wait(300)


def run(exe, size, file_count):
    with tempfile.TemporaryDirectory(prefix='tessora-batch-bench-') as d:
        paths = []
        for i in range(file_count):
            p = os.path.join(d, f'f{i}')
            with open(p, 'wb') as f:
                f.write(b'x' * 100)
            paths.append(p)
        host = Host(exe, d)
        host.wait(host.send('get_system_status', {}))
        files = [{'file_path': paths[i % file_count], 'remote_path': f'bench/{i}'} for i in range(size)]
        request = {'request': {'files': files, 'oss_config': {'provider': 'AwsS3'}}}
        side = []  # (sent, answered)
        done = threading.Event()

        def probe():
            while not done.is_set():
                sent = time.monotonic()
                got = host.wait(host.send('get_system_status', {}), 60)
                side.append((sent, got[0] if got else float('inf')))
                time.sleep(0.05)

        start = time.monotonic()
        batch = host.send('create_batch_upload_tasks', request)
        prober = threading.Thread(target=probe)
        prober.start()
        answered, reply = host.wait(batch)
        elapsed = answered - start
        done.set()
        prober.join()
        value = reply.get('value', {})
        created = len(value.get('successful_tasks', []))
        waits = [b - a for a, b in side] or [0.0]
        # Idle again: a side request answered within 50 ms.
        idle_at = time.monotonic()
        while True:
            sent = time.monotonic()
            got = host.wait(host.send('get_system_status', {}), 600)
            if got and got[0] - sent < 0.05:
                break
            time.sleep(0.05)
        settle = time.monotonic() - idle_at
        rss = host.peak_rss_mib()
        host.close()
        return elapsed, created, max(waits), statistics.median(waits), len(side), rss, settle


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('build_dir')
    ap.add_argument('--sizes', default='10000,100000')
    ap.add_argument('--files', type=int, default=1000)
    a = ap.parse_args()
    exe = os.path.join(a.build_dir, 'tessora-headless')
    goals = {10000: 2.0, 100000: 20.0}
    ok = True
    for size in [int(s) for s in a.sizes.split(',')]:
        elapsed, created, worst, median, probes, rss, settle = run(exe, size, a.files)
        goal = goals.get(size)
        verdict = '' if goal is None else ' (goal <= %.0f s: %s)' % (goal, 'met' if elapsed <= goal else 'MISSED')
        ok = ok and (goal is None or elapsed <= goal)
        print(f'{size:>7} entries: reply {elapsed:6.2f} s{verdict}, {created} created; side requests: '
              f'{probes} answered meanwhile, slowest {worst * 1000:.0f} ms, median {median * 1000:.1f} ms; '
              f'peak RSS {rss:.0f} MiB; idle again {settle:.1f} s after the reply', flush=True)
    sys.exit(0 if ok else 1)


if __name__ == '__main__':
    main()
