"""Checks of scripts/test.d/35-bounded-input.sh (see there)."""
import json, os, resource, subprocess, sys, tempfile, threading

LIMIT_KIB = 300 * 1024


def run_case(host, name, make_line, want_error):
    """Sends make_line(), then a get_system_status request, then the end; checks both replies and peak
    memory. The line is made after the host started: a child's peak counts what it shared with this process
    before it ran the host."""
    with tempfile.TemporaryDirectory(prefix='tessora-bounded-') as data:
        # A fresh process per case: its own peak, read with wait4.
        proc = subprocess.Popen([host, '--data-dir', data], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        replies = []

        def read():
            for raw in proc.stdout:
                replies.append(json.loads(raw))

        reader = threading.Thread(target=read)
        reader.start()
        line = make_line()
        chunk = 1 << 20
        for at in range(0, len(line), chunk):
            proc.stdin.write(line[at:at + chunk])
        proc.stdin.write(b'\n{"id":2,"cmd":"get_system_status","args":{}}\n')
        proc.stdin.close()
        _, status, usage = os.wait4(proc.pid, 0)
        reader.join(timeout=60)
        failures = []
        if os.waitstatus_to_exitcode(status) != 0:
            failures.append(f'exit status {os.waitstatus_to_exitcode(status)}')
        first = [r for r in replies if r.get('id') != 2 and 'event' not in r]
        second = [r for r in replies if r.get('id') == 2]
        if len(first) != 1 or first[0].get('ok') is not False or want_error not in json.dumps(first[0]):
            failures.append(f'first reply {str(first)[:300]}')
        if len(second) != 1 or second[0].get('ok') is not True:
            failures.append(f'next request not answered: {str(second)[:300]}')
        peak = usage.ru_maxrss  # KiB
        print(f'{name}: {len(line) / 1e6:.0f} MB line, peak RSS {peak / 1024:.0f} MiB, reply {str(first)[:120]}')
        if peak >= LIMIT_KIB:
            failures.append(f'peak RSS {peak} KiB >= {LIMIT_KIB} KiB')
        return [f'{name}: {f}' for f in failures]


def numbers_line(total):
    head = b'{"id":1,"cmd":"get_all_tasks","args":{"x":['
    count = (total - len(head) - 3) // 2
    return head + b'1,' * count + b'1]}}'


def main():
    build = sys.argv[1]
    host = os.path.join(build, 'tessora-headless')
    failures = []
    failures += run_case(host, 'over the limit', lambda: numbers_line(100_000_000),
                         'request line longer than 67108864 bytes')
    failures += run_case(host, 'under the limit', lambda: numbers_line(60_000_000), 'value limit exceeded')
    for f in failures:
        print('FAIL:', f)
    if failures:
        sys.exit(1)
    print('2 passed, 0 failed')


main()
