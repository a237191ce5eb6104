#!/usr/bin/env python3
"""Under DOSBox, the registry's memory.

Without an XMS driver (xms=false), far memory:
- 20,000 distinct files (300 a directory) and 100 later copies of files
  spread over them: walked to the summary, every copy found in its chain;
- more distinct files than the memory DOS leaves free can hold:
  "Memory allocation error." on standard error, status 1, no summary, and
  the start drive and directory current again.

With DOSBox's XMS driver (its default), extended memory:
- 200,000 distinct files and 100 later copies (a host folder as C):
  the whole script and the summary, and the block given back at the end;
- 40,000 files and the copies, then a bad second argument: the script of
  C:\\, "Invalid drive.", status 1, and the block given back.

    memtest.py build/KESP.COM
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dosrun  # noqa: E402
import manyfiles  # noqa: E402

PER_DIR = 300
HELD = 20000   # what the far memory must hold
COPIES = 100
TOO_MANY = 40000  # 1 MB at 24 bytes an entry: past any conventional memory
BIG = 200000   # what extended memory must hold
NOXMS = {'xms': False}


def expected_script(n, copies, summary=True):
    lines = []
    for i in manyfiles.copied(n, copies):
        nm = manyfiles.name(i)
        lines.append('rem del C:\\%s\\%s' % (manyfiles.dirname(i // PER_DIR), nm))
        lines.append('    del C:\\DCOPY\\%s' % nm)
    if summary:
        lines += ['', 'rem File(s)  %10d       to %10d' % (2 * copies, copies),
                  '', 'rem Size     %10d bytes to %10d bytes' % (0, 0),
                  'rem            (%7dk)     to   (%7dk)' % (0, 0)]
    return ('\r\n'.join(lines) + '\r\n').encode()


def whole_run(what, result, want):
    """Checks of a run that should list these copies and end well."""
    trouble, status, state, out, err = result
    return [
        ('%s: ran to its end' % what, trouble is None, trouble),
        ('%s: status 0' % what, status == 0, status),
        ('%s: no message' % what, err == b'', err),
        ('%s: every copy after its first copy, then the summary' % what,
         out == want, out[-300:]),
    ]


def xms_kept(what, state):
    """Checks that the driver was there and has all its memory back."""
    before = state and state['xmsfree']
    after = state and state['xmsafter']
    return [
        ('%s: XMS driver present' % what, bool(before), state),
        ('%s: XMS free after == before' % what, before == after,
         (before, after)),
    ]


def main():
    kesp = sys.argv[1]
    try:
        dosrun.need_tools()
    except dosrun.Skip as e:
        print('skipped: %s' % e)
        return 77
    runcom = dosrun.runcom_path(kesp)
    checks = []
    started = time.monotonic()

    r = manyfiles.run(kesp, runcom, HELD, PER_DIR, copies=COPIES, conf=NOXMS)
    checks += whole_run('no XMS, %d files' % HELD, r, expected_script(HELD, COPIES))
    checks.append(('no XMS: no driver', r[2] and r[2]['xmsfree'] is None, r[2]))

    trouble, status, state, out, err = manyfiles.run(
        kesp, runcom, TOO_MANY, PER_DIR, cwd='\\' + manyfiles.dirname(1), conf=NOXMS)
    what = 'no XMS, %d files' % TOO_MANY
    checks += [
        ('%s: ran to its end' % what, trouble is None, trouble),
        ('%s: status 1' % what, status == 1, status),
        ('%s: the message, alone' % what, err == manyfiles.NOMEM, err),
        ('%s: no summary' % what, b'rem File(s)' not in out, out[-200:]),
        ('%s: start drive current' % what, state and state['current'] == b'C', state),
        ('%s: start directory current' % what,
         state and state['cwd'].get(b'C') == b'\\' + manyfiles.dirname(1).encode(),
         state),
    ]

    made = time.monotonic()
    with manyfiles.Tree(kesp, runcom, BIG, PER_DIR, copies=COPIES,
                        disk='host') as tree:
        made = time.monotonic() - made
        r = tree.run(timeout=600)
        what = 'XMS, %d files' % BIG
        checks += whole_run(what, r, expected_script(BIG, COPIES))
        checks += xms_kept(what, r[2])
        walked = tree.seconds

    # Past what conventional memory holds, so the store is in the block.
    with manyfiles.Tree(kesp, runcom, TOO_MANY, PER_DIR, copies=COPIES,
                        disk='host') as tree:
        trouble, status, state, out, err = tree.run(tail=b' C:\\ Q:\\')
        what = 'XMS, %d files, then Q:\\' % TOO_MANY
        checks += [
            ('%s: ran to its end' % what, trouble is None, trouble),
            ('%s: status 1' % what, status == 1, status),
            ('%s: "Invalid drive.", alone' % what, err == b'Invalid drive.\r\n', err),
            ('%s: the script of C:\\, no summary' % what,
             out == expected_script(TOO_MANY, COPIES, summary=False), out[-300:]),
        ]
        checks += xms_kept(what, state)

    failed = 0
    for name, ok, got in checks:
        if not ok:
            failed += 1
            print('FAIL %s: got %r' % (name, got))
    print('%d files made in %.1f s, walked in %.1f s; all runs %.1f s'
          % (BIG, made, walked, time.monotonic() - started))
    print('%d passed, %d failed' % (len(checks) - failed, failed))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
