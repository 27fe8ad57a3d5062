#!/usr/bin/env python3
# Sums a process's smaps per mapping: resident and anonymous MiB per library
# or region, the largest anonymous mappings, and the 64-MiB-aligned heaps
# glibc makes for extra arenas. Reads the files that
#   QUILLET_BENCH_SMAPS=<dir> build/bench/quillet-start-picture-bench
# keeps:
#   bench/smaps_summary.py <dir>/recording.smaps
import collections
import re
import sys

maps = []
for line in open(sys.argv[1]):
    m = re.match(r'^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \d+\s*(.*)$', line)
    if m:
        maps.append({'start': int(m[1], 16), 'end': int(m[2], 16), 'perm': m[3], 'name': m[4].strip(),
                     'Rss': 0, 'Anonymous': 0})
        continue
    key, _, value = line.partition(':')
    if key in ('Rss', 'Anonymous') and maps:
        maps[-1][key] = int(value.split()[0])

rss, anon = collections.Counter(), collections.Counter()
for m in maps:
    name = m['name'] or '[anon]'
    if name.startswith('/'):
        name = name.rsplit('/', 1)[-1]
    rss[name] += m['Rss']
    anon[name] += m['Anonymous']
print('total resident %.1f MiB, anonymous %.1f MiB' % (sum(rss.values()) / 1024, sum(anon.values()) / 1024))
for name, kib in rss.most_common(25):
    print('%8.1f MiB  anonymous %7.1f  %s' % (kib / 1024, anon[name] / 1024, name))

unnamed = [m for m in maps if not m['name'] or m['name'].startswith('[')]
print('largest anonymous mappings (size KiB, resident KiB):')
for m in sorted(unnamed, key=lambda m: -m['Rss'])[:15]:
    print('%10.0f %10.0f %s %s %x' % ((m['end'] - m['start']) / 1024, m['Rss'], m['perm'], m['name'], m['start']))
arenas = [m for m in unnamed if not m['name'] and m['start'] % (64 << 20) == 0]
print('arena heaps: %d, resident %.1f MiB' % (len(arenas), sum(m['Rss'] for m in arenas) / 1024))
