#!/usr/bin/env python3
# The program's live heap at one moment, by the call that made it: reads the
# raw data heaptrack's preload library writes, cuts it at a time, and sums
# what is still allocated then per allocating function (the leaf-most frame
# of Qt, Mesa's callers or our code).
#
#   QUILLET_BENCH_ENV="LD_PRELOAD=/usr/lib/heaptrack/libheaptrack_preload.so \
#     DUMP_HEAPTRACK_OUTPUT=/tmp/ht/raw" build/bench/quillet-mirror-memory-bench 1 --gtest_filter='*1080*'
#   bench/heap_at.py /tmp/ht/raw 4500        # live at 4.5 s: the window at rest
#   bench/heap_at.py /tmp/ht/raw             # the whole run's peak instead
import collections
import gzip
import os
import re
import subprocess
import sys
import tempfile

INTERPRET = '/usr/lib/heaptrack/libexec/heaptrack_interpret'
SHOWN = 30


def cut(raw, until_ms, out):
    # Lines "c <hex ms>" mark the time; everything after the first mark past
    # the cut is left out.
    with open(raw) as src:
        for line in src:
            if line.startswith('c ') and int(line.split()[1], 16) > until_ms:
                break
            out.write(line)


def main():
    raw = sys.argv[1]
    until_ms = int(sys.argv[2]) if len(sys.argv) > 2 else None
    with tempfile.TemporaryDirectory() as tmp:
        part = os.path.join(tmp, 'part.raw')
        with open(part, 'w') as out:
            if until_ms is None:
                with open(raw) as src:
                    out.writelines(src)
            else:
                cut(raw, until_ms, out)
        data = os.path.join(tmp, 'part.gz')
        with open(part) as src, gzip.open(data, 'wb') as dst:
            dst.write(subprocess.run([INTERPRET], stdin=src, capture_output=True, check=True).stdout)
        stacks = os.path.join(tmp, 'stacks.txt')
        cost = 'leaked' if until_ms is not None else 'peak'
        subprocess.run(['heaptrack_print', '-f', data, '--print-peaks', '0', '--print-allocators', '0',
                        '--print-temporary', '0', '--print-leaks', '0', '-F', stacks,
                        '--flamegraph-cost-type', cost], capture_output=True, check=True)
        by_caller = collections.Counter()
        total = 0
        for line in open(stacks):
            stack, _, n = line.rstrip().rpartition(' ')
            n = int(n)
            total += n
            frames = [re.sub(r' \(.*\)$', '', f) for f in stack.split(';') if f]
            caller = '(no named frame)'
            for f in reversed(frames):
                if re.match(r'(Q\w+|pavoret|quillet|FT_|av_|avcodec_|g_|Fc)', f) and not f.startswith('QArrayData'):
                    caller = f[:100]
                    break
            by_caller[caller] += n
    what = 'live at %d ms' % until_ms if until_ms is not None else 'at the peak'
    print('%.1f MiB of heap %s' % (total / 1048576, what))
    for caller, n in by_caller.most_common(SHOWN):
        print('%7.2f MiB  %s' % (n / 1048576, caller))


if __name__ == '__main__':
    main()
