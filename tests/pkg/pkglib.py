"""Helpers of the release tests: a tally of checks, the files under a
folder, and the two runs every installed host program must pass (its usage
text, and one listing of a small tree with one duplicate)."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'host'))
import hostlib  # noqa: E402

sys.path.insert(0, os.path.dirname(HERE))
import checks  # noqa: E402

USAGE = hostlib.USAGE
KESPCHK_USAGE = (b'kespchk version 1.00  Copyright (c) 2026 The kesp authors\n'
                 b'Usage: kespchk SCRIPT\n'
                 b'\tWrites SCRIPT again, each later copy that is not proved a true copy\n'
                 b'\tof its first copy turned into a "rem kept" line.\n')


def source_dir(build):
    """The source folder of a build folder, from its cache."""
    with open(os.path.join(build, 'CMakeCache.txt'), encoding='utf-8') as f:
        for line in f:
            if line.startswith('CMAKE_HOME_DIRECTORY:'):
                return line.split('=', 1)[1].strip()
    raise RuntimeError('%s: no CMAKE_HOME_DIRECTORY in its cache' % build)


def shipped(build, dos, win):
    """The DOS and Windows programs an install carries in share/kesp, where
    they were built (dos == 'dos', win == 'win'): {installed path: built file}."""
    names = (['KESP.COM', 'KESPCHK.COM'] if dos == 'dos' else []) + \
            (['kesp.exe', 'kespchk.exe'] if win == 'win' else [])
    return {'share/kesp/' + n: os.path.join(build, n) for n in names}


def files_under(top):
    """Paths of the files and links under top, relative, with '/'."""
    out = []
    for folder, _, names in os.walk(top):
        for n in names:
            out.append(os.path.relpath(os.path.join(folder, n), top).replace(os.sep, '/'))
    return sorted(out)


def small_tree():
    """A tree with one duplicate (A/SAME.TXT, B/SAME.TXT: same name, size
    and time) beside a file of its own; (top, the script kesp writes for
    it, LF line ends). The caller removes top."""
    top = hostlib.plain_tempdir()
    a = os.path.join(top, 'A', 'SAME.TXT')
    b = os.path.join(top, 'B', 'SAME.TXT')
    for p in (a, b):
        hostlib.mkfile(p, size=300)
    hostlib.mkfile(os.path.join(top, 'B', 'OTHER.TXT'), size=7)
    script = hostlib.first(a) + hostlib.dup(b) + hostlib.summary(2, 1, 600, 300)
    return top, script


class Tally(checks.Tally):
    """The shared tally, every check shown, with the two runs an installed
    program must pass."""

    def __init__(self):
        super().__init__(verbose=True)

    def expect_usage(self, kesp, what='kesp'):
        p = subprocess.run([kesp, '-h'], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.check(p.returncode == 1 and p.stdout == USAGE and not p.stderr,
                   '%s -h: the usage text, status 1' % what,
                   'status %d\nstdout %r\nstderr %r' % (p.returncode, p.stdout, p.stderr))

    def expect_listing(self, kesp, what='kesp', kespchk=None):
        """kesp on small_tree(): the script, status 0; kespchk (when given)
        on that script proves the copy and writes the script again."""
        top, want = small_tree()
        try:
            p = subprocess.run([kesp, top], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.check(p.returncode == 0 and p.stdout == want and not p.stderr,
                       '%s on a tree with one duplicate: its lines, status 0' % what,
                       'status %d\nexpected %r\ngot      %r\nstderr %r'
                       % (p.returncode, want, p.stdout, p.stderr))
            if kespchk:
                script = os.path.join(top, 'DUPS.BAT')
                with open(script, 'wb') as f:
                    f.write(p.stdout)
                c = subprocess.run([kespchk, script], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.check(c.returncode == 0 and c.stdout == want and not c.stderr,
                           'kespchk on that script: the copy proved, status 0',
                           'status %d\nstdout %r\nstderr %r'
                           % (c.returncode, c.stdout, c.stderr))
        finally:
            hostlib.remove_tree(top)
