#!/usr/bin/env python3
"""The read-ahead changes nothing a run shows: kesp (directories read ahead
on a pool of threads) and kesp-serial (the walk reads each one itself) give
byte-identical output, errors and status on a generated tree of 50,000
files, walked whole, from inside it, and through overlapping arguments.

    python3 tests/host/ahead_test.py build/kesp build/kesp-serial

The tree mixes what the read-ahead must treat as the walk does: deep
chains, a directory of 5,000 files, empty directories, hidden and unsafe
directory names and links to directories (never entered), names shared
across directories with equal and other sizes and times, and directories
that cannot be entered when not running as root.
"""

import os
import random
import shutil
import resource
import subprocess
import sys

from hostlib import MTIME, Tally, diff, plain_tempdir, remove_tree

FILES = 50000
TIMEOUT = 300
NAMES = ['IMG_%04d.JPG' % i for i in range(400)] + ['package.json', 'index.html', 'README.md']


def build(top, rng):
    """The tree under top; the number of files made."""
    made = 0

    def files(d, n):
        nonlocal made
        for _ in range(n):
            name = rng.choice(NAMES) if rng.random() < 0.7 else 'f%06d.dat' % made
            p = os.path.join(d, name)
            if os.path.exists(p):
                continue
            size = rng.choice((0, 1, 100, 4096)) if rng.random() < 0.8 else rng.randrange(1 << 20)
            with open(p, 'wb') as f:
                f.truncate(size)
            t = MTIME + rng.choice((0, 0, 0, 2, 3600))
            os.utime(p, (t, t))
            made += 1

    big = os.path.join(top, 'big')
    os.mkdir(big)
    files(big, 5000)
    deep = top
    for i in range(25):
        deep = os.path.join(deep, 'chain%02d' % i)
        os.mkdir(deep)
        files(deep, 2)
    dirs = [top]
    while made < FILES:
        parent = rng.choice(dirs)
        if parent.count('/') - top.count('/') > 7:
            continue
        d = os.path.join(parent, 'd%04d' % len(dirs) if rng.random() < 0.9 else 'Sub %d' % len(dirs))
        os.mkdir(d)
        dirs.append(d)
        files(d, min(FILES - made, rng.choice((0, 3, 30, 100, 300))))
    # Never entered: the walk's search skips them, and so must the read-ahead.
    for name in ('.hidden', 'a:b', 'trail.'):
        os.mkdir(os.path.join(top, name))
        files(os.path.join(top, name), 20)
    os.symlink(big, os.path.join(top, 'd0001-link'))
    os.symlink(dirs[1], os.path.join(dirs[-1], 'up-link'))
    if os.geteuid() != 0:
        shut = os.path.join(dirs[len(dirs) // 2], 'shut')
        os.mkdir(shut)
        files(shut, 5)
        os.chmod(shut, 0)
    return made


def run(prog, args, cwd, fds=None):
    """Output, errors and status; fds: the descriptor limit, soft and hard."""
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (fds, fds))
    p = subprocess.run([prog] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=TIMEOUT,
                       preexec_fn=limit if fds else None)
    return p.stdout, p.stderr, p.returncode


def main():
    if len(sys.argv) != 3:
        sys.exit('usage: %s build/kesp build/kesp-serial' % sys.argv[0])
    kesp, serial = (os.path.abspath(a) for a in sys.argv[1:])
    tally = Tally()
    top = plain_tempdir()
    try:
        made = build(top, random.Random(20261220))
        print('%d files' % made)
        sub = os.path.join(top, 'd0001')
        # The last ones under descriptor limits the program cannot raise,
        # down to one too small to hold any directory ahead.
        for label, args, cwd, fds in (
                ('whole tree', [top], '/', None),
                ('current directory', [], top, None),
                ('overlapping arguments', [top, sub, os.path.join(top, 'big'), top], '/', None),
                ('a subtree, then the tree', [sub, top], top, None),
                ('at most 1,024 descriptors', [top], '/', 1024),
                ('at most 256 descriptors', [top], '/', 256),
                ('at most 64 descriptors', [top], '/', 64)):
            want = run(serial, args, cwd)
            got = run(kesp, args, cwd, fds)
            problems = [p for p in (diff('stdout', want[0], got[0]),
                                    diff('stderr', want[1], got[1])) if p]
            if want[2] != got[2]:
                problems.append('status: %d one thread, %d read ahead' % (want[2], got[2]))
            copies = want[0].count(b'\n    del ')
            if copies < 10000:
                problems.append('only %d later copies: the tree shows too little' % copies)
            tally.check('%s (%d later copies)' % (label, copies), problems)
    finally:
        remove_tree(top)
    return tally.finish()


if __name__ == '__main__':
    sys.exit(main())
