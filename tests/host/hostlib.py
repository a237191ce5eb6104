"""Helpers shared by the host build's own tests: temporary trees, the DOS
form of host paths, the lines and summary block the script holds, and a
pass/fail tally."""

import calendar
import difflib
import os
import re
import shutil
import sys
import tempfile

# Modification time of every file unless a test says otherwise.
MTIME = calendar.timegm((2001, 2, 3, 4, 5, 6))

USAGE = (b'kesp version 1.00  Copyright (c) 2026 The kesp authors\n'
         b'Usage: kesp /[option] [path...]\n'
         b'\t/h,/?\tDisplay usage\n')


class Skipped(Exception):
    """A scenario that cannot run here; the message says why."""


def plain_tempdir():
    """A fresh directory whose absolute path has only letters, digits, '_'
    and '-' in its names, so that no listing line needs quotes or '%%'."""
    for base in (None, '/tmp'):
        top = os.path.realpath(tempfile.mkdtemp(prefix='kesp-', dir=base))
        if re.fullmatch(r'(/[A-Za-z0-9_][A-Za-z0-9_-]*)+', top):
            return top
        os.rmdir(top)
    raise RuntimeError('no temporary directory with a plain path')


def remove_tree(top):
    """Removes top, first giving back the permissions tests took away."""
    for dirpath, dirnames, _ in os.walk(top):
        for d in dirnames:
            p = os.path.join(dirpath, d)
            if not os.path.islink(p):
                os.chmod(p, 0o755)
    shutil.rmtree(top)


def dos(path):
    """Z:\\ and the absolute host path, '/' written '\\' (bytes)."""
    return b'Z:\\' + os.fsencode(path)[1:].replace(b'/', b'\\')


def first(path):
    """First-copy line of a file whose path needs no quotes nor '%%'."""
    return b'rem del ' + dos(path) + b'\n'


def dup(path):
    """Later-copy line, likewise."""
    return b'    del ' + dos(path) + b'\n'


def summary(files, kept, size, sizekept):
    return (('\nrem File(s)  %10d       to %10d\n'
             '\nrem Size     %10d bytes to %10d bytes\n'
             'rem            (%7dk)     to   (%7dk)\n')
            % (files, kept, size, sizekept, size // 1024, sizekept // 1024)
            ).encode()


def mkfile(path, size=1, mtime=MTIME, mode=None):
    """A file of size bytes (sparse), mtime in UTC seconds (may be a float)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.truncate(size)
    os.utime(path, (mtime, mtime))
    if mode is not None:
        os.chmod(path, mode)


def show(data):
    return [repr(l) for l in data.split(b'\n')]


class Tally:
    def __init__(self):
        self.passed = self.failed = self.skipped = 0

    def check(self, name, problems):
        if problems:
            self.failed += 1
            print('FAIL %s' % name)
            for p in problems:
                print('  ' + p.replace('\n', '\n  '))
        else:
            self.passed += 1
            print('ok   %s' % name)

    def skip(self, name, why):
        self.skipped += 1
        print('SKIP %s: %s' % (name, why))

    def finish(self):
        if self.skipped:
            print('%d skipped' % self.skipped)
        print('%d passed, %d failed' % (self.passed, self.failed))
        return 1 if self.failed else 0


def diff(name, want, got):
    """A problem report when want and got differ, else None."""
    if want == got:
        return None
    return '%s differs:\n%s' % (name, '\n'.join(difflib.unified_diff(
        show(want), show(got), 'expected', 'actual', lineterm='')))


def kesp_arg():
    if len(sys.argv) != 2:
        sys.exit('usage: %s build/kesp' % sys.argv[0])
    kesp = os.path.abspath(sys.argv[1])
    if not os.access(kesp, os.X_OK):
        sys.exit('%s: not an executable' % kesp)
    return kesp
