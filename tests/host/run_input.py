"""Scripts and arguments kesprun refuses, its usage and version, and a
script read from standard input."""

import os
import subprocess

from runlib import (ENV, FULL, MIXED, MIXED_KEPT, TRUE, Tree, absolute, each_case, expect,
                    files_after, record_problems, run, snap_diff)


# ----------------------------------------------------------- refused input

STOPPED_NOTE = b"\nkesprun: a stopped run's record has no summary: run the script it was made from again"

def refused(tally, progs, losses):
    """Scripts and arguments refused: status 2, a message naming the line
    or the cause, no output and nothing touched; and standard input read
    with - or no script."""
    def kept_reason(s):
        lines = s.split(b'\n')
        assert lines[1].startswith(b'    del Z:'), lines[1]
        lines[1] = b'rem kept ' + lines[1][8:] + b' (100%)'
        return b'\n'.join(lines)

    def bad_line(s):
        lines = s.split(b'\n')
        return b'\n'.join(lines[:2] + [b'echo hello'] + lines[2:])
    rows = [  # label, the script made from kesp's, arguments, a text the message holds
        ('not a kesp script', bad_line, None, [b':3:', b'not a line of a kesp script']),
        ('no summary', lambda s: b'\n'.join(s.split(b'\n')[:-6]) + b'\n', None,
         [b'no summary', STOPPED_NOTE]),
        ('its last line not whole', lambda s: s[:-1], None, [b'not whole']),
        ('a kept reason with a %', kept_reason, None,
         [b':2:', b'a reason kesp would not write']),
        ('missing', None, lambda t: [os.path.join(t.top, 'nosuch.bat')],
         [b"can't read the script"]),
        ('a directory', None, lambda t: [t.top], [b"can't read the script"]),
        ('no summary, from standard input', lambda s: b'\n'.join(s.split(b'\n')[:-6]) + b'\n',
         lambda t: ['-'],
         [b'no summary', STOPPED_NOTE]),
        ('a bad option', None, lambda t: ['-x', t.script_path], [b'-x']),
        ('two actions', None, lambda t: ['-l', '-c', t.script_path], []),
        ('two scripts', None, lambda t: [t.script_path, t.script_path], []),
        ('--move to a directory that is not there', None,
         lambda t: ['--move', os.path.join(t.top, 'nosuch'), t.script_path], [b'nosuch']),
        ('--keep a folder that is not there', None,
         lambda t: ['--keep', os.path.join(t.top, 'nosuch'), t.script_path],
         [b'nosuch: no such folder to keep.']),
        ('--keep a file', None, lambda t: ['-k', t.script_path, t.script_path],
         [b'no such folder to keep.']),
        ('-k without a folder', None, lambda t: ['-n', '-k'], [b'--keep needs a folder.']),
    ]
    for label, make, argv, says in rows:
        def case(top, make=make, argv=argv, says=says):
            t = Tree(progs, top, TRUE)
            script = t.kesp()
            if make:
                t.save(make(script))
            args = argv(t) if argv else [t.script_path]
            before = t.snap()
            status, out, err = run([progs.run] + args, stdin=t.script_path)
            problems = [] if status == 2 else ['status %r, expected 2' % status]
            if out:
                problems.append('stdout: %r' % out[:200])
            lines = 1 + (STOPPED_NOTE in says)  # a stopped run's record: what to do instead
            if err.count(b'\n') != lines or any(s not in err for s in says):
                problems.append('stderr %r: expected %d lines with %r' % (err, lines, says))
            problems += ['changed: ' + x for x in snap_diff(before, t.snap(), FULL, dirs=True)]
            return problems
        each_case(tally, 'refused: ' + label, case)

    def terminal(top):
        """No script while standard input is a terminal: a usage error."""
        master, slave = os.openpty()
        try:
            p = subprocess.run([progs.run], stdin=slave, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=20, env=ENV)
        finally:
            os.close(master)
            os.close(slave)
        return [] if p.returncode == 2 and p.stderr else [
            'status %r, %r' % (p.returncode, p.stderr)]
    each_case(tally, 'refused: no script, standard input a terminal', terminal)

    def helps(top):
        problems = []
        usage = (b'kesprun version 1.00  Copyright (c) 2026 The kesp authors\n'
                 b'Usage: kesprun [-n] [-l | -c | -m DIR] [-k DIR]... [SCRIPT]\n')
        for args, first in ((['-h'], usage), (['--help'], usage),
                            (['--version'], usage.split(b'\n')[0] + b'\n'
                             b"MIT License: see LICENSE, in the package's documentation.\n")):
            status, out, err = run([progs.run] + args)
            if status != 0 or err or not out.startswith(first):
                problems.append('%s: status %d, %r, %r' % (args, status, out[:120], err))
            if args != ['--version'] and not all(
                    l.startswith(b'\t') for l in out.split(b'\n')[2:-1]):
                problems.append('%s: a line after the second without its tab' % args)
        return problems
    each_case(tally, 'usage: -h, --help, --version', helps)

    def stdin(top):
        """- and no script read standard input: the same record as the
        file gives; a real run from a pipe acts."""
        t = Tree(progs, top, MIXED)
        script = t.kesp()
        before = t.snap()
        problems = []
        want = expect(script, absolute(t, MIXED_KEPT), before, dry=True)
        for args in (['-n', '-'], ['-n']):
            got = run([progs.run] + args, stdin=t.script_path)
            problems += ['%s: %s' % (args, x) for x in record_problems(want, got)]
        got = run([progs.run, '-'], data=script)
        want = expect(script, absolute(t, MIXED_KEPT), before)
        after = t.snap()
        problems += ['-, a pipe: ' + x for x in record_problems(want, got)]
        problems += snap_diff(files_after(before, want.acted, 'delete'), after)
        problems += losses.count(before, after, script)
        return problems
    each_case(tally, 'standard input: -n -, -n with none, and - from a pipe', stdin)
