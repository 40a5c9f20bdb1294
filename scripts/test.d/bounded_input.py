"""Checks of scripts/test.d/35-bounded-input.sh (see there)."""
import json, os, resource, subprocess, sys, tempfile, threading, uuid

LIMIT_KIB = 300 * 1024


def run_case(host, name, make_line, want_error, count=1, host_args=(), limit_kib=LIMIT_KIB, want_ok=False):
    """Sends make_line() (`count` request lines, or one line), then a get_system_status request, then the
    end; checks the replies and peak memory. The line is made after the host started: a child's peak counts what it shared with this process
    before it ran the host."""
    with tempfile.TemporaryDirectory(prefix='tessora-bounded-') as data:
        # A fresh process per case: its own peak, read with wait4.
        proc = subprocess.Popen([host, '--data-dir', data, *host_args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        replies = []

        def read():
            for raw in proc.stdout:
                replies.append(json.loads(raw))

        reader = threading.Thread(target=read)
        reader.start()
        # The host's own high-water mark from /proc, read until it ends (wait4's peak also counts what the
        # child shared with this process before it ran the host).
        hwm = [0]

        def sample():
            while proc.returncode is None:
                try:
                    with open(f'/proc/{proc.pid}/status') as status:
                        for row in status:
                            if row.startswith('VmHWM:'):
                                hwm[0] = max(hwm[0], int(row.split()[1]))
                except OSError:
                    return
                threading.Event().wait(0.02)

        sampler = threading.Thread(target=sample)
        sampler.start()
        line = make_line()
        chunk = 1 << 20
        for at in range(0, len(line), chunk):
            proc.stdin.write(line[at:at + chunk])
        proc.stdin.write(b'\n{"id":2,"cmd":"get_system_status","args":{}}\n')
        proc.stdin.close()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        reader.join(timeout=60)
        sampler.join(timeout=60)
        failures = []
        if os.waitstatus_to_exitcode(status) != 0:
            failures.append(f'exit status {os.waitstatus_to_exitcode(status)}')
        first = [r for r in replies if r.get('id') != 2 and 'event' not in r]
        second = [r for r in replies if r.get('id') == 2]
        if len(first) != count or any(r.get('ok') is not want_ok or want_error not in json.dumps(r) for r in first):
            failures.append(f'first reply {str(first)[:300]}')
        if len(second) != 1 or second[0].get('ok') is not True:
            failures.append(f'next request not answered: {str(second)[:300]}')
        peak = hwm[0] or usage.ru_maxrss  # KiB
        print(f'{name}: {len(line) / 1e6:.0f} MB of request text, peak RSS {peak / 1024:.0f} MiB, reply {str(first)[:120]}')
        if peak >= limit_kib:
            failures.append(f'peak RSS {peak} KiB >= {limit_kib} KiB')
        return [f'{name}: {f}' for f in failures]


def numbers_line(total):
    head = b'{"id":1,"cmd":"get_all_tasks","args":{"x":['
    count = (total - len(head) - 3) // 2
    return head + b'1,' * count + b'1]}}'


def batch_lines(count, ids):
    """`count` batch_pause_tasks lines of `ids` short ids each (about 4 bytes an id), all in flight at once."""
    lines = []
    for n in range(count):
        lines.append(b'{"id":%d,"cmd":"batch_pause_tasks","args":{"taskIds":[' % (10 + n) + b'"x",' * (ids - 1) +
                     b'"x"]}}\n')
    return b''.join(lines)[:-1]


def uuid_batch_lines(count, ids):
    """`count` batch_cancel_tasks lines of `ids` ids of no stored task each."""
    return b'\n'.join(b'{"id":%d,"cmd":"batch_cancel_tasks","args":{"taskIds":[%s]}}' %
                      (10 + n, ','.join(f'"{uuid.uuid4()}"' for _ in range(ids)).encode()) for n in range(count))


def main():
    build = sys.argv[1]
    host = os.path.join(build, 'tessora-headless')
    failures = []
    failures += run_case(host, 'over the limit', lambda: numbers_line(100_000_000),
                         'request line longer than 67108864 bytes')
    failures += run_case(host, 'under the limit', lambda: numbers_line(60_000_000), 'value limit exceeded')
    # Seven lines over the batch limit sent at once, with a budget of request text in flight that holds one
    # of them: answered with the batch limit's error one after the other while the host stops reading,
    # instead of seven lists and replies built at once (near 1 GiB before). The issue's own figure (seven
    # lines of 1.9 million ids, the default budget) takes a minute: scripts/bench/README.md.
    failures += run_case(host, 'seven batch lines', lambda: batch_lines(7, 400_000),
                         'Too many task IDs: 400000 (at most 100000)', count=7,
                         host_args=('--in-flight-bytes', '2000000'), limit_kib=160 * 1024)
    # Seven lines under the batch limit sent at once, each served for a while: with a budget that holds one
    # of them they are served one after the other (near 70 MiB; 120 MiB when all seven are taken at once).
    failures += run_case(host, 'seven batch lines served', lambda: uuid_batch_lines(7, 50_000), '',
                         count=7, host_args=('--in-flight-bytes', '2000000'), limit_kib=96 * 1024,
                         want_ok=True)
    for f in failures:
        print('FAIL:', f)
    if failures:
        sys.exit(1)
    print('4 passed, 0 failed')


main()
