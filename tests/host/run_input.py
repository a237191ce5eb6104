"""Scripts and folders kesprun refuses, and a script read from standard
input. Its options, its usage and its version: options_test.py."""

import os

from runlib import (FULL, MIXED, MIXED_KEPT, TRUE, Tree, absolute, each_case, expect,
                    files_after, record_problems, run, snap_diff)


# ----------------------------------------------------------- refused input

STOPPED_NOTE = b"\nkesprun: a stopped run's record has no summary: run the script it was made from again"

def refused(tally, progs, losses):
    """Scripts and folders refused: status 2, a message naming the line or
    the cause, no output and nothing touched; and standard input read with
    - or no script."""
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
        ('--move to a directory that is not there', None,
         lambda t: ['--move', os.path.join(t.top, 'nosuch'), t.script_path], [b'nosuch']),
        ('--keep a folder that is not there', None,
         lambda t: ['--keep', os.path.join(t.top, 'nosuch'), t.script_path],
         [b'nosuch: no such folder to keep.']),
        ('--keep a file', None, lambda t: ['-k', t.script_path, t.script_path],
         [b'no such folder to keep.']),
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
