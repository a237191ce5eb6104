#!/usr/bin/env python3
"""The POSIX walk goes as deep as a path goes: chains of 29, 30, 31, 100
and 1,000 levels below the start are walked whole, status 0, the script
equal to one worked out from the tree; a chain whose path passes PATH_MAX
is walked down to the last directory whose path fits, and the closing line
counts the first one that does not. And below the directories the walk
holds open (64 levels), the step back up finds the directory it came
from, or the run stops: a directory moved meanwhile is not walked as if it
were still there.

    depth_test.py build/kesp build/kesp-hook build/kesp-serial
"""

import os
import subprocess
import sys

from hostlib import Tally, diff, dup, first, plain_tempdir, remove_tree, summary

PATH_MAX = os.pathconf('/', 'PC_PATH_MAX')
MTIME = 981173106


def chain(top, names, every):
    """Directories named names[0], names[1]... each below the last, made
    through descriptors (a path past PATH_MAX cannot be named whole), with
    F.TXT at top and in every every-th level. The paths of those files, in
    the walk's order."""
    files = []
    fd = os.open(top, os.O_RDONLY)
    path = top

    def put(fd, path):
        f = os.open('F.TXT', os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(f, b'x')
        os.close(f)
        os.utime('F.TXT', (MTIME, MTIME), dir_fd=fd)
        files.append(os.path.join(path, b'F.TXT'))

    put(fd, path)
    for level, name in enumerate(names, 1):
        os.mkdir(name, dir_fd=fd)
        sub = os.open(name, os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd, path = sub, os.path.join(path, name)
        if level % every == 0 or level == len(names):
            put(fd, path)
    os.close(fd)
    return files


def script(files):
    """What the walk writes for copies of one file met in this order."""
    return first(files[0]) + b''.join(dup(f) for f in files[1:]) + summary(
        len(files), 1, len(files), 1)


def run(kesp, args, env=None):
    p = subprocess.run([kesp] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=300,
                       env=dict(os.environ, TZ='UTC', **(env or {})))
    return p.returncode, p.stdout, p.stderr


def remove(top):
    """A tree deeper than PATH_MAX, taken apart from the bottom up."""
    subprocess.run(['rm', '-rf', '--one-file-system', top], check=False)
    if os.path.exists(top):
        remove_tree(top)


def chains(t, kesp, serial, top):
    for levels in (29, 30, 31, 100, 1000):
        d = os.path.join(top, b'c%d' % levels)
        os.mkdir(d)
        files = chain(d, [b'd'] * levels, max(1, levels // 7))
        want = script(files)
        for prog in (kesp, serial):
            status, out, err = run(prog, [d])
            t.check('%d levels below the start, %s' % (levels, os.path.basename(prog)),
                    [x for x in (diff('stdout', want, out), diff('stderr', b'', err))
                     if x] + ([] if status == 0 else ['status %d' % status]))


def too_long(t, kesp, top):
    """Names of 200 bytes: the 21st level's path passes PATH_MAX."""
    d = os.path.join(top, b'long')
    os.mkdir(d)
    names = [b'%c' % (0x61 + i % 26) * 200 for i in range(30)]
    files = chain(d, names, 1)
    fits = [f for f in files if len(os.path.dirname(f)) <= PATH_MAX - 1]
    path = d
    for name in names:
        path = os.path.join(path, name)
        if len(path) > PATH_MAX - 1:
            break
    want_err = (b'kesp: 1 directory could not be read and was not walked: %s '
                b'(File name too long)\n' % path)
    status, out, err = run(kesp, [d])
    t.check('a path past PATH_MAX: %d of %d levels walked' % (len(fits) - 1, len(names)),
            [x for x in (diff('stdout', script(fits), out), diff('stderr', want_err, err))
             if x] + ([] if status == 0 else ['status %d' % status]))


HOOK = """#!/bin/sh
[ "$1" = "$AT" ] && mv "$FROM" "$TO"
exit 0
"""


def moved(t, hook_kesp, top):
    """80 levels; when the walk lists level 75, level 70 is moved aside:
    going back up past it through ".." would reach another directory."""
    d = os.path.join(top, b'moved')
    os.mkdir(d)
    chain(d, [b'd'] * 80, 10)
    os.mkdir(os.path.join(d, b'aside'))
    at = os.path.join(d, *([b'd'] * 75))
    src = os.path.join(d, *([b'd'] * 70))
    dst = os.path.join(d, b'aside', b'd')
    hook = os.path.join(top, b'hook.sh')
    with open(hook, 'w') as f:
        f.write(HOOK)
    os.chmod(hook, 0o755)
    status, out, err = run(hook_kesp, [d], env={
        'KESP_WALKHOOK': os.fsdecode(hook), 'AT': os.fsdecode(at),
        'FROM': os.fsdecode(src), 'TO': os.fsdecode(dst)})
    up = os.path.dirname(os.path.join(d, *([b'd'] * 65)))
    problems = []
    if status != 1:
        problems.append('status %d, not 1' % status)
    if not err.startswith(b"kesp: can't go back up to ") or b'was moved' not in err:
        problems.append('stderr %r' % err[:300])
    if b'rem File(s)' in out:
        problems.append('a summary: the script reads as complete')
    if b'aside' in out:
        problems.append('a line under the moved directory: %r' % out[-300:])
    if not err[len(b"kesp: can't go back up to "):].startswith(up[:len(d)]):
        problems.append('the message names no directory of the tree')
    t.check('a directory 70 levels down moved while the walk is below it', problems)


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    kesp, hook_kesp, serial = (os.path.abspath(a) for a in sys.argv[1:])
    t = Tally()
    top = os.fsencode(plain_tempdir())
    try:
        chains(t, kesp, serial, top)
        too_long(t, kesp, top)
        moved(t, hook_kesp, top)
    finally:
        remove(top)
    return t.finish()


if __name__ == '__main__':
    sys.exit(main())
