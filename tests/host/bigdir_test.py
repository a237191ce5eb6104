#!/usr/bin/env python3
"""Directories too large for one read of their entries, whose entries are
examined on several threads while the rest is read: the script and the
closing line are those worked out from the tree, for kesp on every core,
kesp on two cores and one, and kesp-serial.

    python3 tests/host/bigdir_test.py build/kesp build/kesp-serial

Directory a holds 20,000 files of 30-byte names (some 35 reads of the
system's entries) and, spread through them so that they fall in many
reads, hidden and read-only files, links, names a script cannot carry and
subdirectories that each hold a copy of one file. Directory b holds a
later copy of every other one of a's files, and the rest with another
time; directory c holds a file and 3,000 subdirectories, the last with a
copy of the files in a's.
"""

import os
import subprocess
import sys

from closing import passed_line
from hostlib import MTIME, Tally, diff, dup, first, mkfile, plain_tempdir, remove_tree, summary

FILES = 20000
EVERY = 997  # a mixed entry every so many files


def touch(path, size, mtime):
    with open(path, 'wb') as f:
        f.truncate(size)
    os.utime(path, (mtime, mtime))


def build(top):
    """The tree, and the script and closing line worked out from it."""
    a, b, c = (os.path.join(top, x) for x in 'abc')
    for d in (a, b, c):
        os.mkdir(d)
    copies, passed, subs = [], [], []
    for i in range(FILES):
        name = 'n%05d-%s.dat' % (i, 'x' * 20)
        size = 1 + i % 13
        touch(os.path.join(a, name), size, MTIME)
        touch(os.path.join(b, name), size, MTIME if i % 2 == 0 else MTIME + 2)
        if i % 2 == 0:
            copies.append((name, size))
        if i % EVERY == 0:
            stem = os.path.join(a, 'n%05d' % i)
            touch(os.path.join(a, '.n%05d.dat' % i), 1, MTIME)
            os.symlink(name, stem + '-link')
            mkfile(stem + '-ro.dat', 1, mode=0o444)
            touch(stem + '-say!.dat', 1, MTIME)
            mkfile(os.path.join(stem + '-sub', 'inner.dat'), 5)
            subs.append(os.path.join(stem + '-sub', 'inner.dat'))
    for i in range(3000):
        os.mkdir(os.path.join(c, 'e%04d' % i))
    touch(os.path.join(c, 'last.dat'), 3, MTIME)
    late = os.path.join(c, 'e2999', 'inner.dat')
    touch(late, 5, MTIME)
    # The walk meets a's own entries in byte order, then its subdirectories.
    for n in sorted(os.listdir(a)):
        p = os.path.join(a, n)
        kind = ('hidden' if n.startswith('.') else 'link' if os.path.islink(p)
                else None if os.path.isdir(p) else 'name' if '!' in n
                else 'rdonly' if n.endswith('-ro.dat') else None)
        if kind:
            passed.append((kind, os.fsencode(p)))
    subs.sort()
    script = first(subs[0]) + b''.join(dup(s) for s in subs[1:])
    for name, _ in copies:
        script += first(os.path.join(a, name)) + dup(os.path.join(b, name))
    script += dup(late)
    listed = len(subs) + 1 + 2 * len(copies)
    size = 5 * (len(subs) + 1) + 2 * sum(s for _, s in copies)
    dups = len(subs) + len(copies)
    dupsize = 5 * len(subs) + sum(s for _, s in copies)
    script += summary(listed, listed - dups, size, size - dupsize)
    return script, passed_line(passed)


def run(argv):
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=300, env=dict(os.environ, TZ='UTC'))
    return p.returncode, p.stdout, p.stderr


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    kesp, serial = (os.path.abspath(x) for x in sys.argv[1:])
    t = Tally()
    top = plain_tempdir()
    try:
        want, line = build(top)
        cpus = sorted(os.sched_getaffinity(0))
        runs = [('kesp', [kesp, top])]
        for n in (2, 1):
            if len(cpus) >= n:
                pin = ','.join(str(c) for c in cpus[:n])
                runs.append(('kesp on %d core%s' % (n, 's' if n > 1 else ''),
                             ['taskset', '-c', pin, kesp, top]))
        runs.append(('kesp-serial', [serial, top]))
        for label, argv in runs:
            status, out, err = run(argv)
            t.check(label, [x for x in (diff('stdout', want, out), diff('stderr', line, err))
                            if x] + ([] if status == 0 else ['status %d' % status]))
    finally:
        remove_tree(top)
    return t.finish()


if __name__ == '__main__':
    sys.exit(main())
