#!/usr/bin/env python3
"""The host walk over a whole system: subdirectories closed to the running
user and mounts of pseudo file systems are passed by and counted, one line
after a complete run saying how many and which came first; a closed path
argument still stops the run.

    python3 tests/host/walk_test.py build/kesp
"""

import os
import shutil
import subprocess
import sys

from hostlib import Tally, diff, mkfile, plain_tempdir, remove_tree, summary

TIMEOUT = 120
NOBODY = ['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups']


def run(argv, cwd=None):
    p = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=TIMEOUT, env=dict(os.environ, TZ='UTC'))
    return p.returncode, p.stdout, p.stderr


def note(paths_reasons):
    """The closing line for these directories, in the order met."""
    if not paths_reasons:
        return b''
    path, why = paths_reasons[0]
    first = b'%s (%s)' % (os.fsencode(path), why)
    if len(paths_reasons) == 1:
        return b'kesp: 1 directory could not be read and was not walked: ' + first + b'\n'
    return (b'kesp: %d directories could not be read and were not walked; the first: %s\n'
            % (len(paths_reasons), first))


def give_to_nobody(top):
    os.chmod(top, 0o755)
    for dirpath, dirnames, filenames in os.walk(top):
        for n in dirnames + filenames:
            os.chown(os.path.join(dirpath, n), 65534, 65534, follow_symlinks=False)
    os.chown(top, 65534, 65534)


# Closed directories at several depths, each holding a copy that must not
# be listed; the copies around them are.
CLOSED = [('A/shut', 0o000), ('B/x/enteronly', 0o300), ('B/listonly', 0o400),
          ('C/deep/a/b/shut', 0o000)]


def closed_tree(kesp):
    """As nobody: the script over the readable part equals a run on the same
    tree with the closed directories taken away, status 0, and the closing
    line counts them and names the first met, depth first in byte order."""
    top = plain_tempdir()
    try:
        t = os.path.join(top, 't')
        for d in ('A', 'B/x', 'C/deep/a', 'D'):
            mkfile(os.path.join(t, d, 'same.dat'), 10)
        for d, _ in CLOSED:
            mkfile(os.path.join(t, d, 'same.dat'), 10)
            mkfile(os.path.join(t, d, 'inner', 'other.dat'), 7)
        mkfile(os.path.join(t, 'D', 'other.dat'), 7)
        give_to_nobody(top)
        for d, mode in CLOSED:
            os.chmod(os.path.join(t, d), mode)
        status, out, err = run(NOBODY + [kesp, t], cwd=top)  # the caller's directory may be closed to nobody
        # The same tree without them, as root, for the readable part.
        aside = os.path.join(top, 'aside')
        os.mkdir(aside)
        for i, (d, _) in enumerate(CLOSED):
            os.rename(os.path.join(t, d), os.path.join(aside, str(i)))
        wstatus, want, werr = run([kesp, t])
        order = sorted(CLOSED, key=lambda c: c[0].split('/'))
        problems = [x for x in (diff('stdout', want, out),
                                diff('stderr', note([(os.path.join(t, d), b'Permission denied')
                                                     for d, _ in order]), err)) if x]
        if status != 0 or wstatus != 0 or werr:
            problems.append('status %r (readable part alone: %r %r)' % (status, wstatus, werr))
        if want.count(b'\n    del ') < 3:
            problems.append('the readable part holds too few copies to show anything')
        return problems
    finally:
        remove_tree(top)


def closed_argument(kesp):
    """As nobody: a path argument that cannot be entered, or entered but not
    listed, fails as a directory that cannot be entered does, status 1."""
    top = plain_tempdir()
    problems = []
    try:
        for name, mode in (('none', 0o000), ('enteronly', 0o300), ('listonly', 0o400)):
            d = os.path.join(top, name)
            mkfile(os.path.join(d, 'f'), 1)
        give_to_nobody(top)
        for name, mode in (('none', 0o000), ('enteronly', 0o300), ('listonly', 0o400)):
            d = os.path.join(top, name)
            os.chmod(d, mode)
            status, out, err = run(NOBODY + [kesp, d], cwd=top)
            want = os.fsencode(d) + b': exchdir failed.\n'  # named as given
            if (status, out, err) != (1, b'', want):
                problems.append('%s (mode %o): %r %r %r' % (name, mode, status, out, err))
        return problems
    finally:
        remove_tree(top)


def pseudo_roots(kesp):
    """As root: /proc and /sys as path arguments list nothing and are
    counted."""
    status, out, err = run([kesp, '/proc', '/sys'])
    want = note([('/proc', b'a proc file system'), ('/sys', b'a sysfs file system')])
    problems = [x for x in (diff('stdout', summary(0, 0, 0, 0), out),
                            diff('stderr', want, err)) if x]
    if status != 0:
        problems.append('status %r' % status)
    return problems


def proc_inside(kesp):
    """As root, in a private mount namespace: a proc mount inside a tree is
    passed by; the copies beside it are listed."""
    top = plain_tempdir()
    try:
        t = os.path.join(top, 't')
        mkfile(os.path.join(t, 'a', 'x.dat'), 5)
        mkfile(os.path.join(t, 'z', 'x.dat'), 5)
        os.makedirs(os.path.join(t, 'p'))
        mkfile(os.path.join(t, 'p', 'x.dat'), 5)  # hidden by the mount
        script = 'mount -t proc proc "$1/p" && exec "$2" "$1"'
        status, out, err = run(['unshare', '-m', '--propagation', 'private', 'sh', '-c', script,
                                'sh', t, kesp])
        want = (b'rem del Z:' + os.fsencode(t).replace(b'/', b'\\') + b'\\a\\x.dat\n'
                b'    del Z:' + os.fsencode(t).replace(b'/', b'\\') + b'\\z\\x.dat\n'
                + summary(2, 1, 10, 5))
        problems = [x for x in (diff('stdout', want, out),
                                diff('stderr', note([(os.path.join(t, 'p'),
                                                      b'a proc file system')]), err)) if x]
        if status != 0:
            problems.append('status %r' % status)
        return problems
    finally:
        remove_tree(top)


def main():
    if len(sys.argv) != 2:
        sys.exit('usage: %s build/kesp' % sys.argv[0])
    kesp = os.path.abspath(sys.argv[1])
    tally = Tally()
    root = os.geteuid() == 0
    for name, fn, needs in [
            ('closed directories at several depths, as nobody', closed_tree, 'setpriv'),
            ('a closed path argument, as nobody', closed_argument, 'setpriv'),
            ('/proc and /sys as path arguments', pseudo_roots, None),
            ('a proc mount inside a tree', proc_inside, 'unshare')]:
        if not root:
            tally.skip(name, 'not root: no other user to run as, no mounts')
        elif needs and not shutil.which(needs):
            tally.skip(name, 'no %s here' % needs)
        else:
            tally.check(name, fn(kesp))
    return tally.finish() if tally.passed or tally.failed else 77


if __name__ == '__main__':
    sys.exit(main())
