"""Helpers of the release tests: a tally of checks, the files under a
folder, and the runs the installed host programs must pass (their usage
texts, and one small tree with one duplicate listed, proved and carried
out)."""

import os
import subprocess

import hostlib
import checks

USAGE = hostlib.USAGE
# The DOS and Windows programs' usage text: their options begin with / too.
DOS_USAGE = USAGE.replace(b'Usage: kesp -[option] [path...]\n\t-h\tDisplay usage\n',
                          b'Usage: kesp /[option] [path...]\n\t/h,/?\tDisplay usage\n')
KESPRUN_USAGE = (
    b'kesprun version 1.00  Copyright (c) 2026 The kesp authors\n'
    b'Usage: kesprun [-n] [-l | -c | -m DIR] [-k DIR]... [SCRIPT]\n'
    b'\tCarries out SCRIPT, a script kesp wrote: each later copy is deleted,\n'
    b'\tor linked, cloned or moved, only once it is proved a true copy of a\n'
    b'\tfirst copy that stays. Copies of one name, size and time but other\n'
    b'\tbytes each keep one. - or no SCRIPT reads standard input.\n'
    b'\t-n, --dry-run     prove every line, change nothing\n'
    b'\t-l, --link        make each later copy a hard link to its first copy\n'
    b'\t-c, --clone       share the first copy\'s blocks (btrfs, XFS)\n'
    b'\t-m, --move DIR    move each later copy under DIR, keeping its path\n'
    b'\t-k, --keep DIR    the copies under DIR stay; the others of theirs go\n'
    b'\t-h, --help        this text; --version: the version\n')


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

    def expect_usage(self, prog, what='kesp', usage=USAGE, status=1):
        """prog -h: the usage text on standard output, nothing on standard
        error (kesp and kespchk end it with status 1, kesprun with 0)."""
        p = subprocess.run([prog, '-h'], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.check(p.returncode == status and p.stdout == usage and not p.stderr,
                   '%s -h: the usage text, status %d' % (what, status),
                   'status %d\nstdout %r\nstderr %r' % (p.returncode, p.stdout, p.stderr))

    def expect_listing(self, kesp, what='kesp', kespchk=None, kesprun=None):
        """kesp on small_tree(): the script, status 0; kespchk (when given)
        on that script proves the copy and writes the script again; kesprun
        (when given) with -n changes nothing, then without it deletes the
        later copy alone, each writing the script again and its count."""
        top, want = small_tree()
        try:
            p = subprocess.run([kesp, top], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.check(p.returncode == 0 and p.stdout == want and not p.stderr,
                       '%s on a tree with one duplicate: its lines, status 0' % what,
                       'status %d\nexpected %r\ngot      %r\nstderr %r'
                       % (p.returncode, want, p.stdout, p.stderr))
            script = os.path.join(top, 'DUPS.BAT')
            with open(script, 'wb') as f:
                f.write(p.stdout)
            if kespchk:
                c = subprocess.run([kespchk, script], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.check(c.returncode == 0 and c.stdout == want and not c.stderr,
                           'kespchk on that script: the copy proved, status 0',
                           'status %d\nstdout %r\nstderr %r'
                           % (c.returncode, c.stdout, c.stderr))
            if kesprun:
                self.expect_run(kesprun, top, script, want)
        finally:
            hostlib.remove_tree(top)

    def expect_run(self, kesprun, top, script, want):
        """kesprun -n, then kesprun, on small_tree()'s script."""
        before = files_under(top)
        for argv, count, gone in (
                (['-n'], b'kesprun: 1 of 1 later copies would be deleted, 0 kept; '
                         b'300 bytes would be freed\n', []),
                ([], b'kesprun: 1 of 1 later copies deleted, 0 kept; 300 bytes freed\n',
                 ['B/SAME.TXT'])):
            r = subprocess.run([kesprun] + argv + [script], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            after = files_under(top)
            left = sorted(set(before) - set(gone))
            self.check(r.returncode == 0 and r.stdout == want and r.stderr == count
                       and after == left,
                       'kesprun %son that script: the script again, its count, status 0, '
                       'files left: %s' % (' '.join(argv + ['']), ', '.join(left)),
                       'status %d\nstdout %r\nstderr %r\nfiles %s'
                       % (r.returncode, r.stdout, r.stderr, after))
