#!/usr/bin/env python3
"""The walk keeps its current directory to itself: the process's own is the
same at every directory the walk lists, whatever path took it there, and
the script is kesp-serial's. And a tree changed while it is walked
(a directory renamed, removed, or replaced by a link, just before the walk
reaches it) ends without a crash, with no file named outside the tree.

kesp-hook runs the program KESP_WALKHOOK names at each directory it lists;
the hook here reads the walking process's /proc/PID/cwd, or changes the
tree when a given directory comes up.

    owndir_test.py build/kesp-hook build/kesp-serial
"""

import os
import shutil
import subprocess
import sys

from checks import Tally
from hostlib import dos, mkfile, plain_tempdir, remove_tree

HOOK = """#!/bin/sh
readlink /proc/$PPID/cwd >> "$LOG"
[ "$1" = "$AT" ] && sh -c "$DO"
exit 0
"""


def tree(top):
    """Two levels of directories with a copy of one file in each, and a
    branch nearly as deep as the walk goes, with copies along it, which the
    walk climbs back out of step by step."""
    for d in ('T/A', 'T/A/X', 'T/B', 'T/B/Y', 'T/C'):
        mkfile(os.path.join(top, d, 'F.TXT'), 3)
    deep = os.path.join(top, 'T', 'D')
    for level in range(25):
        deep = os.path.join(deep, 'd')
        if level % 8 == 7:
            mkfile(os.path.join(deep, 'F.TXT'), 3)
    mkfile(os.path.join(top, 'T', 'E', 'F.TXT'), 3)  # after the deep branch
    mkfile(os.path.join(top, 'OUT', 'F.TXT'), 3)  # outside the walked tree


def run(kesp, args, cwd, env):
    p = subprocess.run([kesp] + args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return p.returncode, p.stdout, p.stderr


def main():
    if len(sys.argv) != 3 or not os.path.isdir('/proc/self'):
        print('SKIP: needs kesp-hook, kesp-serial and /proc')
        return 77
    hook_kesp, serial = (os.path.abspath(a) for a in sys.argv[1:])
    t = Tally()
    top = plain_tempdir()
    try:
        hook = os.path.join(top, 'hook.sh')
        with open(hook, 'w') as f:
            f.write(HOOK)
        os.chmod(hook, 0o755)
        log = os.path.join(top, 'cwd.log')

        # The process's own directory: relative, dotted and absolute paths.
        start = os.path.join(top, 'S')
        os.mkdir(start)
        tree(start)
        real = os.path.realpath(start)
        for args in (['T'], ['T/A/../B', 'T/C'], [os.path.join(real, 'T')], ['./T/A', '..']):
            if os.path.exists(log):
                os.remove(log)
            env = dict(os.environ, KESP_WALKHOOK=hook, LOG=log, AT='', DO='')
            status, out, err = run(hook_kesp, args, start, env)
            with open(log) as f:
                seen = f.read().split()
            what = 'kesp %s' % ' '.join(args)
            t.check(status == 0 and err == b'', '%s: status 0, nothing on stderr' % what,
                    '%r %r' % (status, err))
            t.check(seen and all(s == real for s in seen),
                    '%s: the process stays in its directory at all %d listings'
                    % (what, len(seen)), repr(sorted(set(seen))))
            want = run(serial, args, start, dict(os.environ))
            t.check(out == want[1], '%s: the script is kesp-serial\'s' % what)

        # A tree changed at the moment the walk lists a directory: the next
        # one it would enter goes away or becomes something else.
        base = os.path.join(top, 'M')
        outside = dos(os.path.join(base, 'OUT'))
        changes = [
            ('renamed', 'mv "$R/T/B" "$R/T/B2"'),
            ('removed', 'rm -r "$R/T/B"'),
            ('replaced by a link outside', 'rm -r "$R/T/B" && ln -s "$R/OUT" "$R/T/B"'),
            ('its parent replaced by a link outside',
             'mv "$R/T" "$R/T0" && ln -s "$R/OUT" "$R/T"'),
        ]
        for what, change in changes:
            if os.path.exists(base):
                shutil.rmtree(base)
            os.mkdir(base)
            tree(base)
            env = dict(os.environ, KESP_WALKHOOK=hook, LOG=log, R=base,
                       AT=os.path.join(base, 'T', 'A'), DO=change)
            status, out, err = run(hook_kesp, [os.path.join(base, 'T')], top, env)
            t.check(status in (0, 1), 'a directory %s mid-walk: status 0 or 1' % what,
                    '%r %r' % (status, err))
            t.check(outside not in out, 'a directory %s mid-walk: nothing named '
                    'outside the tree' % what, out.decode('latin-1'))
            t.check(status == 0 or err.strip() != b'', 'a directory %s mid-walk: a '
                    'failure says why' % what, repr(err))
    finally:
        remove_tree(top)
    return t.finish()


if __name__ == '__main__':
    sys.exit(main())
