#!/usr/bin/env python3
"""What only the host build does: its drive and path forms, the entries it
hides (dot names, links, special files, names a script cannot carry),
read-only files, full-length names, 64-bit sizes, clamped and 2-second
times, quoted paths, and files met twice through overlapping arguments.

    python3 tests/host/behaviour_test.py build/kesp

Every scenario builds a small tree in a fresh temporary directory T and
checks the exact standard output, standard error and exit status.
"""

import calendar
import os
import socket
import subprocess
import sys

from hostlib import (MTIME, USAGE, Skipped, Tally, diff, dos, dup, first,
                     kesp_arg, mkfile, plain_tempdir, remove_tree, summary)

TIMEOUT = 60
SCENARIOS = []


def scenario(fn):
    SCENARIOS.append(fn)
    return fn


class Run:
    """One run of the program: arguments (str or bytes), working directory,
    and what it must produce."""

    def __init__(self, label, args, cwd, out=b'', err=b'', status=0, tz='UTC',
                 sink=None):
        self.label, self.args, self.cwd = label, args, cwd
        self.out, self.err, self.status, self.tz = out, err, status, tz
        self.sink = sink  # a file standard output goes to instead of a pipe


def utc(*fields):
    return calendar.timegm(fields + (0,) * (6 - len(fields)))


def pair(top, name, a='A', b='B', **kw):
    """Two copies of name, in top/a and top/b."""
    for d in (a, b):
        mkfile(os.path.join(os.fsencode(top), os.fsencode(d),
                            os.fsencode(name)), **kw)


def pair_lines(top, name, a='A', b='B'):
    return (first(os.path.join(top, a, name))
            + dup(os.path.join(top, b, name)))


def bs(text):
    return text.replace('/', '\\')


@scenario
def path_forms(top):
    # One pair of copies, reached through every way of writing its directory.
    pair(top, 'F.TXT', size=10)
    want = pair_lines(top, 'F.TXT') + summary(2, 1, 20, 10)
    parent, base = os.path.split(top)
    forms = [
        ('/abs', [top], '/'),
        ('/abs/ with trailing slash', [top + '/'], '/'),
        ('Z:\\abs', ['Z:' + bs(top)], '/'),
        ('z:\\abs\\ lower-case drive, trailing backslash', ['z:' + bs(top) + '\\'], '/'),
        ('Z:/abs', ['Z:' + top], '/'),
        ('relative', [base], parent),
        ('relative with backslash', ['..\\..\\' + base], os.path.join(top, 'A')),
        ('.', ['.'], top),
        ('no arguments', [], top),
    ]
    return [Run(label, args, cwd, want) for label, args, cwd in forms]


@scenario
def options(top):
    pair(top, 'F.TXT')
    lines = pair_lines(top, 'F.TXT')
    return [
        Run('-h', ['-h'], top, USAGE, status=1),
        Run('- alone', ['-'], top, USAGE, status=1),
        Run('-h after a path', [top, '-h', top], '/', lines + USAGE, status=1),
    ]


@scenario
def invalid_drives(top):
    os.mkdir(os.path.join(top, 'A'))
    runs = [Run(arg, [arg], top, err=b'Invalid drive.\n', status=1)
            for arg in ('C:\\', 'c:', 'A:' + bs(top), 'Y:\\', '1:')]
    # Lines of an earlier path stay; no summary.
    pair(top, 'F.TXT')
    runs.append(Run('after a path', [top, 'C:\\'], top,
                    pair_lines(top, 'F.TXT'), b'Invalid drive.\n', 1))
    return runs


@scenario
def no_such_path(top):
    mkfile(os.path.join(top, 'FILE'))
    t = bs(top)
    rows = [
        (top + '/nosuch', top + '/nosuch'),
        ('Z:' + t + '\\nosuch\\', 'Z:' + t + '\\nosuch'),
        ('nosuch', 'nosuch'),
        ('nosuch\\', 'nosuch'),
        (top + '/FILE', top + '/FILE'),
    ]
    return [Run(arg, [arg], top, err=name.encode() + b': exchdir failed.\n',
                status=1) for arg, name in rows]


@scenario
def unlistable_directories(top):
    # Enterable but not listable, listable but not enterable, neither.
    if os.geteuid() == 0:
        raise Skipped('permissions do not stop root')
    runs = []
    for mode in (0o100, 0o400, 0o000):
        t = os.path.join(top, oct(mode)[2:])
        pair(t, 'F.TXT')
        mkfile(os.path.join(t, 'L', 'F.TXT'))
        mkfile(os.path.join(t, 'Z', 'F.TXT'))
        os.chmod(os.path.join(t, 'L'), mode)
        runs.append(Run('walked into, mode %o' % mode, [t], top,
                        pair_lines(t, 'F.TXT'), b'L: exchdir failed.\n', 1))
        runs.append(Run('as the path, mode %o' % mode, [t + '/L'], top,
                        err=(t + '/L: exchdir failed.\n').encode(), status=1))
    return runs


@scenario
def dot_names(top):
    pair(top, '.F.TXT')
    mkfile(os.path.join(top, '.D', 'F.TXT'))
    mkfile(os.path.join(top, 'E', 'F.TXT'))
    mkfile(os.path.join(top, '.D', 'G.TXT'))
    pair(top, 'G.TXT')
    return [Run('dot files and directories', [top], '/',
                pair_lines(top, 'G.TXT') + summary(2, 1, 2, 1),
                b'kesp: 2 files passed by: 2 hidden; 1 directory not walked: 1 hidden\n')]


@scenario
def links_and_special_files(top):
    # Each of these would be listed as a copy were it followed or taken
    # for a file.
    mkfile(os.path.join(top, 'A', 'F.TXT'))
    os.makedirs(os.path.join(top, 'B'))
    os.symlink('../A/F.TXT', os.path.join(top, 'B', 'F.TXT'))
    os.symlink('A', os.path.join(top, 'C'))
    os.symlink(os.path.join(top, 'A'), os.path.join(top, 'D'))
    os.symlink('nowhere', os.path.join(top, 'B', 'GONE.TXT'))
    for d in ('A', 'B'):
        fifo = os.path.join(top, d, 'P')
        os.mkfifo(fifo)
        os.utime(fifo, (MTIME, MTIME))
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(os.path.join(top, d, 'S'))
        sock.close()
        os.utime(os.path.join(top, d, 'S'), (MTIME, MTIME))
    pair(top, 'H.TXT', a='A', b='E')
    return [Run('links, FIFOs, sockets', [top], '/',
                pair_lines(top, 'H.TXT', 'A', 'E') + summary(2, 1, 2, 1),
                b'kesp: 8 files passed by: 4 links, 4 other entries\n')]


UNSAFE = [b'a*b', b'a?b', b'a"b', b'a\\b', b'a:b', b'a|b', b'a<b', b'a>b',
          b'a\x01b', b'a\nb', b'a\x1fb', b'a\x7fb', b'ab ', b'ab.',
          # '!' would be expanded by CMD with delayed expansion; a device
          # name, with any extension, reaches the device.
          b'a!b', b'nul', b'CON.txt', b'com1', b'Lpt9.log', b'aux .c', b'conout$']


@scenario
def unsafe_names(top):
    t = os.fsencode(top)
    for name in UNSAFE:
        pair(t, name)
        # As a directory: a copy inside it would be listed against E's.
        mkfile(os.path.join(t, b'D', name, b'F.TXT'))
    mkfile(os.path.join(t, b'E', b'F.TXT'))
    pair(top, 'G.TXT')
    # Counted, and the first met named: in byte order, the walk's.
    carry = b'with names a script cannot carry (the first: '
    n = len(UNSAFE)
    err = (b'kesp: %d files passed by: %d %s%s/A/%s); %d directories not walked: %d %s%s/D/%s)\n'
           % (2 * n, 2 * n, carry, t, min(UNSAFE), n, n, carry, t, min(UNSAFE)))
    return [Run('unsafe names', [top], '/',
                pair_lines(top, 'G.TXT') + summary(2, 1, 2, 1), err)]


@scenario
def unsafe_start(top):
    t = os.fsencode(top)
    runs = []
    for name in (b'x*y', b'x\x01y', b'xy.'):
        bad = os.path.join(t, name)
        pair(bad, 'F.TXT')
        sub = os.path.join(bad, b'A')
        runs.append(Run('path %r' % name, [bad], top,
                        err=bad + b': exchdir failed.\n', status=1))
        runs.append(Run('below %r' % name, [sub], top,
                        err=sub + b': exchdir failed.\n', status=1))
        runs.append(Run('no arguments in %r' % name, [], bad,
                        err=b'.: exchdir failed.\n', status=1))
    return runs


@scenario
def read_only(top):
    mkfile(os.path.join(top, 'A', 'F.TXT'), mode=0o444)
    pair(top, 'F.TXT', a='B', b='C')
    # Only the owner's write bit counts; contents are never read.
    mkfile(os.path.join(top, 'D', 'G.TXT'))
    mkfile(os.path.join(top, 'E', 'G.TXT'), mode=0o466)
    mkfile(os.path.join(top, 'D', 'H.TXT'))
    mkfile(os.path.join(top, 'E', 'H.TXT'), mode=0o200)
    want = (pair_lines(top, 'F.TXT', 'B', 'C') + pair_lines(top, 'H.TXT', 'D', 'E')
            + summary(4, 2, 4, 2))
    return [Run('read-only files', [top], '/', want, b'kesp: 2 files passed by: 2 read-only\n')]


@scenario
def long_names(top):
    at200 = ('n' * 199 + 'A' + 'z' * 20, 'n' * 199 + 'B' + 'z' * 20)
    at255 = ('m' * 254 + '1', 'm' * 254 + '2')
    same = 'L' * 251 + '.TXT'
    assert len(same) == 255 and len(at255[0]) == 255
    for a, b in (at200, at255):
        mkfile(os.path.join(top, 'A', a))
        mkfile(os.path.join(top, 'B', b))
    pair(top, same)
    pct = '%' * 255   # 510 bytes once doubled
    pair(top, pct)
    t = dos(top)
    want = (b'rem del ' + t + b'\\A\\' + b'%' * 510 + b'\n'
            + b'    del ' + t + b'\\B\\' + b'%' * 510 + b'\n'
            + pair_lines(top, same) + summary(4, 2, 4, 2))
    return [Run('names of 200 to 255 bytes', [top], '/', want)]


@scenario
def byte_order(top):
    # Directories and files go in byte order, not in a locale's: upper
    # case before '_' before lower case. The first copy is the one met
    # first.
    for d in ('a', 'B', '_'):
        mkfile(os.path.join(top, 'dirs', d, 'F.TXT'))
    for n in ('p', 'Q'):
        pair(os.path.join(top, 'files'), n)
    dirs = os.path.join(top, 'dirs')
    files = os.path.join(top, 'files')
    return [Run('directories', [dirs], '/',
                first(os.path.join(dirs, 'B', 'F.TXT'))
                + dup(os.path.join(dirs, '_', 'F.TXT'))
                + dup(os.path.join(dirs, 'a', 'F.TXT')) + summary(3, 1, 3, 1)),
            Run('files', [files], '/', pair_lines(files, 'Q')
                + pair_lines(files, 'p') + summary(4, 2, 4, 2))]


@scenario
def big_sizes(top):
    gib = 1 << 30
    try:
        pair(top, 'BIG.BIN', size=5 * gib)
        # 5 GiB and 1 GiB agree in their low 32 bits.
        mkfile(os.path.join(top, 'A', 'LOW.BIN'), size=5 * gib)
        mkfile(os.path.join(top, 'B', 'LOW.BIN'), size=gib)
    except OSError as e:
        raise Skipped('no sparse 5 GiB files here: %s' % e)
    return [Run('5 GiB copies', [top], '/', pair_lines(top, 'BIG.BIN')
                + summary(2, 1, 10 * gib, 5 * gib))]


@scenario
def times(top):
    rows = [  # file, directory, mtime (UTC); same name and size throughout
        ('E.TXT', 'A', utc(1975, 6, 1)),
        ('E.TXT', 'B', utc(1979, 12, 31, 23, 59, 59)),
        ('E.TXT', 'C', utc(1980, 1, 1)),               # equals the clamp
        ('E.TXT', 'D', utc(1980, 1, 1, 0, 0, 2)),      # differs
        ('E.TXT', 'E', 0),                             # 1970
        ('L.TXT', 'A', utc(2200, 1, 1)),
        ('L.TXT', 'B', utc(2150, 6, 1)),
        ('L.TXT', 'C', utc(2107, 12, 31, 23, 59, 59)),
        ('L.TXT', 'D', utc(2107, 12, 31, 23, 59, 56)),  # differs
        ('S.TXT', 'A', utc(2000, 1, 1, 12, 0, 10)),
        ('S.TXT', 'B', utc(2000, 1, 1, 12, 0, 11)),
        ('S.TXT', 'C', utc(2000, 1, 1, 12, 0, 11) + 0.999),
        ('S.TXT', 'D', utc(2000, 1, 1, 12, 0, 12)),    # differs
    ]
    for name, d, t in rows:
        path = os.path.join(top, d, name)
        mkfile(path, mtime=t)
        if int(os.stat(path).st_mtime) != int(t):
            raise Skipped('this file system does not keep mtime %s' % t)
    p = lambda d, n: os.path.join(top, d, n)
    want = (first(p('A', 'E.TXT')) + dup(p('B', 'E.TXT'))
            + first(p('A', 'L.TXT')) + dup(p('B', 'L.TXT'))
            + first(p('A', 'S.TXT')) + dup(p('B', 'S.TXT'))
            + dup(p('C', 'E.TXT')) + dup(p('C', 'L.TXT')) + dup(p('C', 'S.TXT'))
            + dup(p('E', 'E.TXT')) + summary(10, 3, 10, 3))
    # 1979-12-31 23:30 UTC is 1980 one hour east of Greenwich: then it is
    # no longer clamped and differs from the 1975 file.
    lt = os.path.join(top, 'local')
    mkfile(os.path.join(lt, 'A', 'Z.TXT'), mtime=utc(1979, 12, 31, 23, 30))
    mkfile(os.path.join(lt, 'B', 'Z.TXT'), mtime=utc(1975, 6, 1))
    return [Run('clamps and 2-second steps', ['A', 'B', 'C', 'D', 'E'], top, want),
            Run('local time, UTC', [lt], top,
                pair_lines(lt, 'Z.TXT') + summary(2, 1, 2, 1)),
            Run('local time, UTC+1', [lt], top, summary(0, 0, 0, 0),
                tz='<+01>-1')]


# Names and whether their path is quoted.
QUOTING = [('a b', True), ('a&b', True), ('a(b', True), ('a)b', True),
           ('a[b', True), ('a]b', True), ('a{b', True), ('a}b', True),
           ('a^b', True), ('a=b', True), ('a;b', True),
           ("a'b", True), ('a+b', True), ('a,b', True), ('a`b', True),
           ('a~b', True), ('a#b', False), ('a@b', False), ('a$b', False),
           ('a-b', False), ('a_b', False)]


@scenario
def quoting(top):
    qt = os.path.join(top, 'q')
    t = dos(qt)
    want = b''
    for name, quoted in sorted(QUOTING):
        pair(qt, name)
        q = b'"' if quoted else b''
        want += (b'rem del ' + q + t + b'\\A\\' + name.encode() + q + b'\n'
                 + b'    del ' + q + t + b'\\B\\' + name.encode() + q + b'\n')
    n = len(QUOTING)
    runs = [Run('special characters', [qt], '/', want + summary(2 * n, n, 2 * n, n))]
    # '%' is doubled inside the quotes and outside them; a directory's
    # special character quotes the whole path, prefix outside.
    pt = os.path.join(top, 'pct')
    pair(pt, '50% off')
    pair(pt, '100%')
    mkfile(os.path.join(pt, 'x(1)', 'f'))
    mkfile(os.path.join(pt, 'y', 'f'))
    p = dos(pt)
    want = (b'rem del ' + p + b'\\A\\100%%\n'
            b'    del ' + p + b'\\B\\100%%\n'
            b'rem del "' + p + b'\\A\\50%% off"\n'
            b'    del "' + p + b'\\B\\50%% off"\n'
            b'rem del "' + p + b'\\x(1)\\f"\n'
            b'    del ' + p + b'\\y\\f\n' + summary(6, 3, 6, 3))
    runs.append(Run('percent and directories', [pt], '/', want))
    return runs


@scenario
def overlaps(top):
    pair(top, 'F.TXT')
    mkfile(os.path.join(top, 'A', 'U.TXT'), size=2)
    mkfile(os.path.join(top, 'A', 'S', 'G.TXT'))
    want = pair_lines(top, 'F.TXT') + summary(2, 1, 2, 1)
    a = os.path.join(top, 'A')
    forms = [['.'], ['.', '.'], [top, a], [a, top], [top, 'Z:' + bs(top) + '\\B\\'],
             [top, top + '/./A/S'], [a + '/S', top, a]]
    return [Run(' '.join(f), f, top, want) for f in forms]


@scenario
def unwritable_script(top):
    # A script that could not be written in full must not end as a success:
    # its last line may be cut inside a name.
    if not os.path.exists('/dev/full'):
        raise Skipped('no /dev/full')
    pair(top, 'F.TXT')
    return [Run('stdout on a full disk', [top], top,
                err=b"Can't write the script.\n", status=1, sink='/dev/full'),
            Run('usage text on a full disk', ['-h'], top,
                err=b"Can't write the script.\n", status=1, sink='/dev/full')]


def execute(kesp, run):
    env = dict(os.environ, TZ=run.tz)
    argv = [kesp] + [os.fsencode(a) for a in run.args]
    sink = open(run.sink, 'wb') if run.sink else subprocess.PIPE
    try:
        p = subprocess.run(argv, cwd=run.cwd, env=env, stdin=subprocess.DEVNULL,
                           stdout=sink, stderr=subprocess.PIPE,
                           timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return ['no end after %d s' % TIMEOUT]
    finally:
        if run.sink:
            sink.close()
    problems = [diff('stdout', run.out, p.stdout or b''),
                diff('stderr', run.err, p.stderr)]
    if p.returncode != run.status:
        problems.append('status: expected %d, got %d' % (run.status, p.returncode))
    return [x for x in problems if x]


def main():
    kesp = kesp_arg()
    tally = Tally()
    for fn in SCENARIOS:
        top = plain_tempdir()
        try:
            try:
                runs = fn(top)
            except Skipped as e:
                tally.skip(fn.__name__, e)
                continue
            for run in runs:
                tally.check('%s: %s' % (fn.__name__, run.label), execute(kesp, run))
        finally:
            remove_tree(top)
    return tally.finish()


if __name__ == '__main__':
    sys.exit(main())
