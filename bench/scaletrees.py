"""The trees of host-scale.py, made once under its work folder and reused:
files-N, samename-100000, distinct-100000 and media-2000 (host-scale.py's
opening text says what each holds), and what kesp walks of a tree.
kespchk.py, kesprun.py and paired.py take their trees and file writer
from here too, through host-scale.py.
"""

import json
import os
import random
import shutil
import sys
import time

GEN_VERSION = 2          # bump when the trees change, so old ones are remade
SEED = 20240611
MTIME0 = 1420070400      # 2015-01-01 00:00:00 UTC, an even second
MIB = 1 << 20

PREFIXES = ['IMG_', 'DSC', 'report-', 'notes ', 'invoice_', 'track', 'scan-', 'data']
EXTS = ['.jpg', '.txt', '.pdf', '.mp3', '.csv', '.png', '.docx', '.log']
COMMON = ['package.json', 'index.html', 'README.md', 'Makefile', 'LICENSE', 'main.c',
          'config.yml', 'index.js', 'style.css', 'setup.py', 'Thumbs.db', 'desktop.ini']
FILL = b''.join(b'line %d of some ordinary text\n' % i for i in range(200))


def mix(i):
    """A fixed scramble of i, for sizes and name parts."""
    return (i * 2654435761) & 0xffffffff


def write_file(dfd, name, data, mtime):
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=dfd)
    os.write(fd, data)
    os.close(fd)
    os.utime(name, (mtime, mtime), dir_fd=dfd)


def small_file(tag, i, size_base, size_span):
    """The unique contents of slot i: its index as text, then filler."""
    size = size_base + mix(i) % size_span
    return (b'%s %d\n' % (tag, i) + FILL)[:size]


def gen_files(top, n):
    """n files, 100 to a leaf directory t###/u#/v#. Slot 10g+9 (g < n//10)
    is a copy of an original half the tree away; slots 3, 23, ..., 83 of a
    directory carry common names, which never get copies."""
    groups = n // 10
    digits = [0, 1, 2, 4, 5, 6, 7, 8]        # never slot digit 3 (common names)
    name_bytes = copies = dirs = 0
    for k in range((n + 99) // 100):
        path = os.path.join(top, 't%03d' % (k // 100), 'u%d' % (k // 10 % 10), 'v%d' % (k % 10))
        os.makedirs(path)
        dirs += 1
        dfd = os.open(path, os.O_RDONLY)
        for i in range(k * 100, min(n, k * 100 + 100)):
            src = i
            if i % 10 == 9 and i // 10 < groups:
                g = i // 10
                src = (g + groups // 2) % groups * 10 + digits[g % 8]
                copies += 1
            p = src % 100
            if p % 20 == 3:
                name = COMMON[(p // 20 + src // 100) % len(COMMON)]
            else:
                h = mix(src)
                name = '%s%07d%s' % (PREFIXES[h % 8], src, EXTS[(h >> 8) % 8])
            write_file(dfd, name, small_file(b'file', src, 32, 3000), MTIME0 + 2 * src)
            name_bytes += len(name)
        os.close(dfd)
    dirs += sum(1 + len(os.listdir(os.path.join(top, t))) for t in os.listdir(top))   # t### and u#
    return {'files': n, 'copies': copies, 'dirs': dirs, 'avg_name': name_bytes / n}


def gen_onedir(top, same_name, n=100000):
    """n files, one to a directory d###/s##, all named package.json or each
    named apart; sizes spread over 4,000 values and every mtime distinct, so
    no two are duplicates."""
    name_bytes = 0
    for i in range(n):
        path = os.path.join(top, 'd%03d' % (i // 100), 's%02d' % (i % 100))
        os.makedirs(path)
        name = 'package.json' if same_name else 'package-%06d.json' % i
        write_file(None, os.path.join(path, name),
                   small_file(b'{"onedir": ', i, 64, 4000), MTIME0 + 2 * i)
        name_bytes += len(name)
    return {'files': n, 'copies': 0, 'dirs': n + n // 100, 'avg_name': name_bytes / n}


def gen_media(top, n=1000):
    """n pseudo-random 1 MiB photos under camera/, each copied (same name,
    bytes and mtime) under backup/."""
    rng = random.Random(SEED)
    for i in range(n):
        data = rng.randbytes(MIB)
        for side in ('camera', 'backup'):
            path = os.path.join(top, side, 'd%02d' % (i // 100))
            os.makedirs(path, exist_ok=True)
            write_file(None, os.path.join(path, 'IMG_%05d.JPG' % i), data, MTIME0 + 2 * i)
    return {'files': 2 * n, 'copies': n, 'dirs': 2 + 2 * ((n + 99) // 100),
            'avg_name': len('IMG_00000.JPG')}


def tree_plans(sizes):
    """(name, generator, disk bytes it needs, inodes it needs) of each tree."""
    plans = [('files-%d' % n, lambda top, n=n: gen_files(top, n), n * 4096 * 1.05, n * 1.02)
             for n in sizes]
    for name, same in (('samename-100000', True), ('distinct-100000', False)):
        plans.append((name, lambda top, same=same: gen_onedir(top, same), 100000 * 2 * 4096, 202000))
    plans.append(('media-2000', gen_media, 2000 * (MIB + 4096), 2100))
    return plans


def ensure_tree(workdir, name, gen):
    """The tree's path and facts, made now unless its marker matches."""
    top = os.path.join(workdir, name)
    marker = top + '.json'
    want = {'version': GEN_VERSION, 'seed': SEED, 'name': name}
    try:
        with open(marker) as f:
            meta = json.load(f)
        if {k: meta.get(k) for k in want} == want and os.path.isdir(top):
            print('%s: reused (made in %.1f s)' % (name, meta['seconds']))
            return top, meta
    except (OSError, ValueError):
        pass
    if os.path.exists(top):
        shutil.rmtree(top)
    print('%s: generating ...' % name, end=' ', flush=True)
    start = time.perf_counter()
    os.makedirs(top)
    meta = dict(want, **gen(top))
    meta['seconds'] = time.perf_counter() - start
    with open(marker, 'w') as f:
        json.dump(meta, f)
    print('%.1f s' % meta['seconds'])
    return top, meta


def check_space(workdir, plans):
    missing = [s for s in plans if not os.path.exists(os.path.join(workdir, s[0] + '.json'))]
    need = sum(s[2] for s in missing) + (1 << 30)
    inodes = sum(s[3] for s in missing)
    free = shutil.disk_usage(workdir).free
    st = os.statvfs(workdir)
    if free < need or (st.f_files and st.f_favail < inodes):
        sys.exit('not enough room in %s for %s: need %.1f GiB and %d inodes, have %.1f GiB '
                 'and %d inodes (use --workdir or fewer --sizes)'
                 % (workdir, ', '.join(s[0] for s in missing), need / (1 << 30), inodes,
                    free / (1 << 30), st.f_favail))


def walk_facts(paths):
    """{'files', 'dirs', 'other', 'shown'} of the trees as they stand:
    regular files, directories (the tops among them), every other entry,
    and the regular files kesp walks, those with no name beginning with "."
    on their path below a top (kesp neither enters a hidden directory nor
    lists a hidden file). Links are not followed. A model of kesp's walk:
    it also passes by read-only files and names a script cannot carry,
    which are counted here, as it sees them."""
    facts = dict.fromkeys(('files', 'dirs', 'other', 'shown'), 0)
    stack = [(p, False) for p in paths]
    while stack:
        path, hidden = stack.pop()
        facts['dirs'] += 1
        try:
            entries = list(os.scandir(path))
        except OSError:
            continue
        for e in entries:
            dot = hidden or e.name.startswith('.')
            try:
                if e.is_dir(follow_symlinks=False):
                    stack.append((e.path, dot))
                elif e.is_file(follow_symlinks=False):
                    facts['files'] += 1
                    facts['shown'] += not dot
                else:
                    facts['other'] += 1
            except OSError:
                facts['other'] += 1
    return facts
