#!/usr/bin/env python3
"""What a stopped run of the host build leaves in its script: the run
killed by SIGINT, SIGTERM or SIGHUP at moments spread over it, standard
output on a regular file and on a pipe; and standard output refused part
way, by RLIMIT_FSIZE and by a full file system.

    python3 tests/host/stop_test.py build/kesp

One tree serves every run: a few files hard-linked into many directories,
so that nearly every file is a later copy and the script is some 20 MB and
takes a second or two to write. The complete script is known in advance
and a stopped run must have written a prefix of it in whole lines: no path
cut short, no summary unless the run completed. A refused write cuts the
file back to the end of its last whole line, stops the run at once (a path
after the tree that does not exist is never reached) and ends it with
"Can't write the script." and status 1. A full /dev/full is behaviour_test's.
"""

import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import threading
import time

from hostlib import (MTIME, Tally, diff, dup, first, kesp_arg, plain_tempdir,
                     remove_tree, summary)

DIRS = 2000        # directories of links
FILES = 100        # distinct files, each linked into every directory
SIZE = FILES * (FILES + 1) // 2  # their bytes: file j has j + 1
PAD = 'directory-with-a-long-name-to-make-every-line-long'
TIMEOUT = 60
CANT = b"Can't write the script.\n"

# The lines a script may hold. A path is unquoted (no space nor special
# character) or quoted; '%' only doubled.
_PLAIN = rb"[^\x00-\x20\x7f\"*:<>?|%&()\[\]{}^=;!'+,`~]*"
_INQUOTES = rb'[^\x00-\x1f\x7f"*:<>?|%]*'
_UNQUOTED = rb'Z:\\' + _PLAIN + rb'(?:%%' + _PLAIN + rb')*'
_QUOTED = rb'"Z:\\' + _INQUOTES + rb'(?:%%' + _INQUOTES + rb')*"'
LISTING = re.compile(rb'(rem del |    del )(' + _UNQUOTED + rb'|' + _QUOTED + rb')')
SUMMARY = [re.compile(p) for p in (
    rb'rem File\(s\)  +\d+       to +\d+',
    rb'rem Size     +\d+ bytes to +\d+ bytes',
    rb'rem            \( *\d+k\)     to   \( *\d+k\)')]


def build_tree(tree):
    """The tree, and its complete script: directory 00000 holds the first
    copies, the rest and 'source' (walked last) the later ones."""
    source = os.path.join(tree, 'source')
    os.makedirs(source)
    # Lines of many lengths, so that a block boundary seldom falls on a
    # line end by chance.
    names = ['file-%03d%s.dat' % (j, 'x' * (j % 5)) for j in range(FILES)]
    for j, name in enumerate(names):
        path = os.path.join(source, name)
        with open(path, 'wb') as f:
            f.write(b'x' * (j + 1))
        os.utime(path, (MTIME, MTIME))
    dirs = ['%05d-%s' % (i, PAD[:len(PAD) - i % 17]) for i in range(DIRS)]
    for d in dirs:
        os.mkdir(os.path.join(tree, d))
        for name in names:
            os.link(os.path.join(source, name), os.path.join(tree, d, name))
    at = lambda d, name: os.path.join(tree, d, name)
    out = []
    for name in names:
        out += [first(at(dirs[0], name)), dup(at(dirs[1], name))]
    for d in dirs[2:] + ['source']:
        out += [dup(at(d, name)) for name in names]
    copies = DIRS + 1
    listing = b''.join(out)
    return listing, listing + summary(copies * FILES, FILES, copies * SIZE, SIZE)


def line_problems(out, complete, status, sig):
    """Checks of the script a run left, by name: each a list of problems."""
    lines = out.split(b'\n')
    tail = lines.pop()
    bad, orphans, firsts, has_summary = [], [], set(), False
    for l in lines:
        m = LISTING.fullmatch(l)
        if m:
            name = m.group(2).strip(b'"').rsplit(b'\\', 1)[-1]
            if m.group(1) == b'rem del ':
                firsts.add(name)
            elif name not in firsts:
                orphans.append(l)
        elif l == b'' or any(s.fullmatch(l) for s in SUMMARY):
            has_summary = True
        else:
            bad.append(l)
    status_problems = []
    if sig is None:
        if status != 0:
            status_problems.append('status %d after a complete run' % status)
    else:
        if status != -sig:
            status_problems.append('status %d, expected %d (killed by %s)'
                                   % (status, -sig, signal.Signals(sig).name))
        if has_summary:
            status_problems.append('a summary line or blank line in a killed run')
    return [
        ('whole lines', ['ends inside a line: %r' % tail[-120:]] if tail else []),
        ('line forms', ['%d lines of no known form, first %r' % (len(bad), bad[0])]
         if bad else []),
        ('every later copy after a first', ['%d later copies before any first copy '
                                            'of their name, first %r'
                                            % (len(orphans), orphans[0])]
         if orphans else []),
        ('status and summary', status_problems),
        ('prefix of the complete script', [] if complete.startswith(out) else
         [compare('stdout', complete[:len(out)], out)]),
    ]


def common(a, b):
    """Length of the common prefix of a and b."""
    lo, hi = 0, min(len(a), len(b))
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if a[:mid] == b[:mid]:
            lo = mid
        else:
            hi = mid - 1
    return lo


def compare(name, want, got):
    """A problem report when want and got differ, else None; scripts are
    large, so it names the first line that differs rather than diffing."""
    if want == got:
        return None
    at = common(want, got)
    start = want.rfind(b'\n', 0, at) + 1
    line = lambda s: s[start:s.find(b'\n', start) + 1 or len(s)]
    return ('%s: %d bytes, expected %d; from byte %d (line %d)\n'
            '  expected %r\n  actual   %r'
            % (name, len(got), len(want), at, want.count(b'\n', 0, at) + 1,
               line(want), line(got)))


def popen(kesp, args, cwd, stdout, preexec_fn=None):
    return subprocess.Popen([kesp] + args, cwd=cwd, env=dict(os.environ, TZ='UTC'),
                            stdin=subprocess.DEVNULL, stdout=stdout,
                            stderr=subprocess.PIPE, preexec_fn=preexec_fn)


def finish(p):
    try:
        _, err = p.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        raise
    return err


def complete_run(kesp, tally, top, tree, complete):
    """One run to the end: the script expected, and how long it takes."""
    path = os.path.join(top, 'complete.bat')
    with open(path, 'wb') as sink:
        start = time.monotonic()
        p = popen(kesp, [tree], top, sink)
        err = finish(p)
        took = time.monotonic() - start
    with open(path, 'rb') as f:
        out = f.read()
    problems = [compare('stdout', complete, out), diff('stderr', b'', err)]
    if p.returncode != 0:
        problems.append('status %d' % p.returncode)
    tally.check('complete run (%.2f s, %d bytes)' % (took, len(out)),
                [x for x in problems if x])
    for name, problems in line_problems(out, complete, p.returncode, None):
        tally.check('complete run: ' + name, problems)
    return took


def killed_runs(kesp, tally, top, tree, complete, took):
    """Signals at moments spread over a run, standard output a file."""
    moments = [(0.0, signal.SIGINT), (0.1, signal.SIGTERM), (0.25, signal.SIGHUP),
               (0.4, signal.SIGINT), (0.55, signal.SIGTERM), (0.7, signal.SIGHUP)]
    for frac, sig in moments:
        path = os.path.join(top, 'killed.bat')
        with open(path, 'wb') as sink:
            p = popen(kesp, [tree], top, sink)
            time.sleep(frac * took)
            ended = p.poll() is not None
            p.send_signal(sig)
            err = finish(p)
        with open(path, 'rb') as f:
            out = f.read()
        label = '%s at %.2f s, file' % (sig.name, frac * took)
        # A run that ends between the poll and the signal ends whole and
        # untouched by it; the earlier moments catch a signal ignored.
        if not ended and p.returncode == 0 and out == complete and frac > 0.5:
            ended = True
        if ended:
            # The run was done before the signal: it must be whole.
            tally.check(label + ': ended first, complete',
                        expect(complete, 0, (out, err, p.returncode)))
            continue
        for name, problems in line_problems(out, complete, p.returncode, sig):
            tally.check('%s (%d bytes): %s' % (label, len(out), name), problems)


def piped_run(kesp, tally, top, tree, complete, took):
    """The same, standard output a pipe read while the run goes on."""
    p = popen(kesp, [tree], top, subprocess.PIPE)
    chunks = []

    def drain():
        fd = p.stdout.fileno()
        while True:
            b = os.read(fd, 1 << 20)
            if not b:
                return
            chunks.append(b)

    reader = threading.Thread(target=drain)
    reader.start()
    time.sleep(0.5 * took)
    p.send_signal(signal.SIGTERM)
    p.wait(timeout=TIMEOUT)
    reader.join()
    p.stdout.close()
    p.stderr.close()
    out = b''.join(chunks)
    label = 'SIGTERM at %.2f s, pipe (%d bytes)' % (0.5 * took, len(out))
    for name, problems in line_problems(out, complete, p.returncode, signal.SIGTERM):
        tally.check('%s: %s' % (label, name), problems)


def line_end(script, n):
    """Offset just past the script's n-th line."""
    at = 0
    for _ in range(n):
        at = script.index(b'\n', at) + 1
    return at


def whole_prefix(script, room):
    """The script's longest prefix of whole lines within room bytes."""
    return script[:script.rfind(b'\n', 0, room) + 1]


def refused_run(kesp, args, cwd, path, preexec_fn=None):
    """A run whose standard output is the regular file path."""
    with open(path, 'wb') as sink:
        p = popen(kesp, args, cwd, sink, preexec_fn)
        err = finish(p)
    with open(path, 'rb') as f:
        return f.read(), err, p.returncode


def expect(want, status, got):
    out, err, code = got
    problems = [compare('stdout', want, out),
                diff('stderr', CANT if status else b'', err)]
    if code != status:
        problems.append('status: expected %d, got %d' % (status, code))
    return [x for x in problems if x]


def file_size_limits(kesp, tally, top, tree, listing, complete):
    """RLIMIT_FSIZE of n bytes, SIGXFSZ ignored: writes past n fail with EFBIG."""
    def limit(n):
        def preexec():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (n, n))
        return preexec

    third = line_end(listing, 3)
    mb = listing.rfind(b'\n', 0, 1 << 20) + 40
    nosuch = os.path.join(top, 'nosuch')
    rows = [  # label, limit; the tree and then a path that does not exist
        ('0 bytes', 0),
        ('inside the first line', 10),
        ('at the end of line 3', third),
        ('one byte into line 4', third + 1),
        ('inside a line near 1 MiB', mb),
    ]
    path = os.path.join(top, 'limited.bat')
    for label, n in rows:
        got = refused_run(kesp, [tree, nosuch], top, path, limit(n))
        tally.check('RLIMIT_FSIZE %d, %s' % (n, label),
                    expect(whole_prefix(listing, n), 1, got))
    # At the end of a script: its last line cut off, or the whole fitting.
    # The first two directories alone make a short one.
    pair = [os.path.join(tree, d) for d in sorted(os.listdir(tree))[:2]]
    short = listing[:line_end(listing, 2 * FILES)] + summary(2 * FILES, FILES, 2 * SIZE, SIZE)
    for label, n, status in (('one byte short of the script', len(short) - 1, 1),
                             ('the script exactly', len(short), 0)):
        got = refused_run(kesp, pair, top, path, limit(n))
        tally.check('RLIMIT_FSIZE %d, %s' % (n, label),
                    expect(whole_prefix(short, n), status, got))


def mount_small(mnt, image):
    """Mounts a small file system on mnt; what it is, or None and why not."""
    if os.geteuid() != 0:
        return None, 'not root'
    if not shutil.which('mount'):
        return None, 'no mount command'
    r = subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=64k', 'tmpfs', mnt],
                       capture_output=True)
    if r.returncode == 0:
        return 'tmpfs of 64 KiB', None
    why = 'tmpfs: %s' % r.stderr.decode(errors='replace').strip()
    if not shutil.which('mkfs.ext2'):
        return None, why + '; no mkfs.ext2'
    with open(image, 'wb') as f:
        f.truncate(256 << 10)
    r = subprocess.run(['mkfs.ext2', '-q', '-F', image], capture_output=True)
    if r.returncode == 0:
        r = subprocess.run(['mount', '-o', 'loop', image, mnt], capture_output=True)
        if r.returncode == 0:
            return 'ext2 image of 256 KiB', None
    return None, '%s; ext2 loop: %s' % (why, r.stderr.decode(errors='replace').strip())


def room_on(mnt):
    """Bytes a file can take on mnt, found by filling one and removing it."""
    probe = os.path.join(mnt, 'probe')
    fd = os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    room = 0
    try:
        while True:
            room += os.write(fd, b'x' * 8192)
    except OSError:
        pass
    finally:
        os.close(fd)
        os.unlink(probe)
    return room


def full_file_system(kesp, tally, top, tree, listing):
    """A write the file system has no room for fails with ENOSPC."""
    name = 'full file system'
    mnt = os.path.join(top, 'mnt')
    os.mkdir(mnt)
    what, why = mount_small(mnt, os.path.join(top, 'fs.img'))
    if not what:
        tally.skip(name, why)
        return
    try:
        room = room_on(mnt)
        got = refused_run(kesp, [tree, os.path.join(top, 'nosuch')], top,
                          os.path.join(mnt, 'script.bat'))
        if what.startswith('tmpfs'):
            # Its pages hold data alone: what a probe took, the script takes.
            problems = expect(whole_prefix(listing, room), 1, got)
        else:
            # An ext2 image spends blocks on its own records as a file
            # grows: the room is known only roughly.
            problems = expect(whole_prefix(listing, len(got[0])), 1, got)
            if len(got[0]) < room // 2:
                problems.append('%d bytes kept of about %d' % (len(got[0]), room))
        tally.check('%s, %s (%d bytes free)' % (name, what, room), problems)
    finally:
        subprocess.run(['umount', mnt])


def main():
    kesp = kesp_arg()
    tally = Tally()
    top = plain_tempdir()
    try:
        tree = os.path.join(top, 'tree')
        try:
            listing, complete = build_tree(tree)
        except OSError as e:
            print('SKIP everything: no tree of hard links here: %s' % e)
            return 77
        took = complete_run(kesp, tally, top, tree, complete)
        if took < 1:
            print('note: the complete run took %.2f s, under the 1 s the '
                  'signal moments are spread over' % took)
        killed_runs(kesp, tally, top, tree, complete, took)
        piped_run(kesp, tally, top, tree, complete, took)
        file_size_limits(kesp, tally, top, tree, listing, complete)
        full_file_system(kesp, tally, top, tree, listing)
    finally:
        subprocess.run(['rm', '-rf', '--', os.path.join(top, 'tree')])
        remove_tree(top)
    line = '%d passed, %d failed' % (tally.passed, tally.failed)
    if tally.skipped:
        line += ', %d skipped' % tally.skipped
    print(line)
    return 1 if tally.failed else 0


if __name__ == '__main__':
    sys.exit(main())
