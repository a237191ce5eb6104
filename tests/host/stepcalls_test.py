#!/usr/bin/env python3
"""A step into a directory read ahead costs the walk no system call: over a
tree of some hundreds of directories, the walking thread itself opens,
reads and examines only the top it was given, and leaves each directory's
descriptor to the workers to close. kesp-serial, which reads every
directory itself, shows that the count sees each one.

strace traces the walking thread alone (no -f). kesp-hook runs /bin/true
at each directory it lists, so that the workers stay ahead of the walk
however few cores the machine has.

    stepcalls_test.py build/kesp-hook build/kesp-serial
"""

import os
import shutil
import subprocess
import sys
import tempfile

from checks import Tally
from hostlib import mkfile, plain_tempdir, remove_tree

# What reading a directory costs, whoever reads it.
READS = ('openat', 'open', 'getdents64', 'getdents', 'newfstatat', 'fstatat64', 'fstat',
         'statx', 'faccessat', 'faccessat2', 'close')


def calls(prog, tree, env):
    """The walking thread's system calls by name, and the script."""
    # A sanitizer's leak check cannot run under a tracer.
    env = dict(env, ASAN_OPTIONS=env.get('ASAN_OPTIONS', '') + ':detect_leaks=0')
    with tempfile.NamedTemporaryFile(prefix='kesp-strace-') as log:
        p = subprocess.run(['strace', '-qq', '-c', '-o', log.name, prog, tree], env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=300)
        counts = {}
        # % time, seconds, usecs/call, calls, [errors,] syscall
        for line in open(log.name):
            f = line.split()
            if len(f) in (5, 6) and f[3].isdigit() and f[-1] != 'total':
                counts[f[-1]] = int(f[3])
    return p.returncode, p.stdout, counts


def main():
    if len(sys.argv) != 3:
        print('usage: stepcalls_test.py KESP-HOOK KESP-SERIAL')
        return 2
    if not shutil.which('strace') or not os.path.exists('/bin/true'):
        print('SKIP: needs strace and /bin/true')
        return 77
    if len(os.sched_getaffinity(0)) < 2:
        print('SKIP: one core: kesp reads ahead on none')
        return 77
    hook, serial = (os.path.abspath(a) for a in sys.argv[1:])
    t = Tally()
    top = plain_tempdir()
    try:
        # 3 directories at the top, 300 below them, a copy in each.
        tree = os.path.join(top, 'T')
        dirs = 0
        for a in range(3):
            for b in range(10):
                for c in range(10):
                    mkfile(os.path.join(tree, 'a%d' % a, 'b%d' % b, 'c%d' % c, 'F.TXT'), 3)
                    dirs += 1
                dirs += 1
            dirs += 1
        env = dict(os.environ, KESP_WALKHOOK='/bin/true')
        probe = subprocess.run(['strace', '-qq', '-o', os.devnull, '/bin/true'],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode != 0:
            print('SKIP: strace cannot trace here')
            return 77

        empty = os.path.join(top, 'E')
        os.mkdir(empty)
        base = calls(hook, empty, env)[2]  # what starting and ending costs
        status, out, ahead = calls(hook, tree, env)
        sstatus, sout, alone = calls(serial, tree, dict(os.environ))
        t.check(status == 0 and sstatus == 0, 'both walks end well', '%r %r' % (status, sstatus))
        t.check(out == sout and out, 'the script is kesp-serial\'s')

        def total(c):
            return sum(c.get(n, 0) for n in READS)
        # The serial walk reads every directory: at least an open, a read
        # and a close each. Its count is the proof that the count sees them.
        t.check(alone.get('openat', 0) + alone.get('open', 0) >= dirs and total(alone) >= 3 * dirs,
                'kesp-serial\'s walking thread opens and reads all %d directories' % dirs,
                repr(alone))
        # The read-ahead walk: its top directory only, beyond what an empty
        # one costs.
        own = total(ahead) - total(base)
        t.check(own < dirs // 10,
                'kesp\'s walking thread opens, reads, examines and closes hardly any of '
                'the %d directories itself (%d calls beyond an empty walk\'s)' % (dirs, own),
                repr(ahead))
    finally:
        remove_tree(top)
    return t.finish()


if __name__ == '__main__':
    sys.exit(main())
