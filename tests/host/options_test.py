#!/usr/bin/env python3
"""kespchk's and kesprun's options, alike: --version and -h on standard
output, status 0; a bad option or bad arguments: the message, after the
program's name, then the usage text (as -h writes it) on standard error,
nothing on standard output, status 2; and a message of the run after the
program's name too, with no usage text.

    python3 tests/host/options_test.py build/kespchk build/kesprun
"""

import os
import subprocess
import sys

from hostlib import Tally, diff, plain_tempdir, remove_tree, summary

TIMEOUT = 60
LICENSE = b"MIT License: see LICENSE, in the package's documentation.\n"

# label, arguments (S: a script that is there, N: one that is not, D: a
# folder that is not), standard input a terminal, status, the message
# (None: none), the usage text after it; the programs that have it.
ROWS = [
    ('-x', ['-x', 'S'], False, 2, b'-x: not an option.', True, 'both'),
    ('-x among others', ['-k', '.', '-x', 'S'], False, 2, b'-x: not an option.', True, 'both'),
    ('--bogus', ['--bogus', 'S'], False, 2, b'--bogus: not an option.', True, 'both'),
    ('-k without its folder', ['-k'], False, 2, b'-k needs a folder.', True, 'both'),
    ('--keep without its folder', ['--keep'], False, 2, b'--keep needs a folder.', True,
     'both'),
    ('two scripts', ['S', 'S'], False, 2, b'one script a run.', True, 'both'),
    ('no script, standard input a terminal', [], True, 2,
     b'no script: give its name, or - to read standard input.', True, 'both'),
    ('-x in a group', ['-nx', 'S'], False, 2, b'-x: not an option.', True, 'kesprun'),
    ('-m without its directory', ['-m'], False, 2, b'-m needs a directory.', True,
     'kesprun'),
    ('two actions', ['-l', '-c', 'S'], False, 2, b'one action a run: -l, -c or -m.', True,
     'kesprun'),
    # What the run finds: its message alone.
    ('a script that is not there', ['N'], False, 2,
     b"N: can't read the script: no such file.", False, 'both'),
    ('a kept folder that is not there', ['-k', 'D', 'S'], False, 2,
     b'D: no such folder to keep.', False, 'both'),
]


def run(argv, cwd, terminal=False):
    if not terminal:
        p = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=TIMEOUT)
        return p.returncode, p.stdout, p.stderr
    master, slave = os.openpty()
    try:
        p = subprocess.run(argv, cwd=cwd, stdin=slave, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=TIMEOUT)
    finally:
        os.close(master)
        os.close(slave)
    return p.returncode, p.stdout, p.stderr


def program(tally, name, path, top):
    version = b'%s version 1.00  Copyright (c) 2026 The kesp authors\n' % name.encode()
    status, out, err = run([path, '--version'], top)
    tally.check('%s --version' % name, [x for x in (
        None if status == 0 else 'status %d' % status,
        diff('stdout', version + LICENSE, out), diff('stderr', b'', err)) if x])

    status, usage, err = run([path, '-h'], top)
    problems = [x for x in (None if status == 0 else 'status %d' % status,
                            diff('stderr', b'', err)) if x]
    lines = usage.split(b'\n')
    if (lines[0] + b'\n' != version or not lines[1].startswith(b'Usage: %s ' % name.encode())
            or len(lines) < 4 or lines[-1] != b''):
        problems.append('stdout: not the usage text: %r' % usage[:200])
    tally.check('%s -h' % name, problems)
    for args in (['--help'],) + ((['-?'],) if name == 'kespchk' else ()):
        got = run([path] + args, top)
        tally.check('%s %s' % (name, args[0]),
                    [] if got == (0, usage, b'') else ['%r' % (got,)])

    names = {'S': 'dups.bat', 'N': 'nosuch.bat', 'D': 'nosuch'}
    for label, args, terminal, want_status, message, with_usage, who in ROWS:
        if who not in ('both', name):
            continue
        argv = [names.get(a, a) for a in args]
        want = b''
        if message is not None:
            for k, v in names.items():
                if message.startswith(k.encode() + b':'):
                    message = v.encode() + message[1:]
            want = b'%s: %s\n' % (name.encode(), message) + (usage if with_usage else b'')
        status, out, err = run([path] + argv, top, terminal)
        tally.check('%s: %s' % (name, label), [x for x in (
            None if status == want_status else 'status %d, expected %d' % (status, want_status),
            diff('stdout', b'', out), diff('stderr', want, err)) if x])


def main():
    if len(sys.argv) != 3:
        sys.exit('usage: options_test.py build/kespchk build/kesprun')
    tally = Tally()
    top = plain_tempdir()
    try:
        with open(os.path.join(top, 'dups.bat'), 'wb') as f:
            f.write(summary(0, 0, 0, 0))
        for name, path in zip(('kespchk', 'kesprun'), sys.argv[1:]):
            program(tally, name, os.path.abspath(path), top)
    finally:
        remove_tree(top)
    return tally.finish()


if __name__ == '__main__':
    sys.exit(main())
