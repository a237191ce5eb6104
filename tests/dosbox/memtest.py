#!/usr/bin/env python3
"""Under DOSBox, the registry's far memory:

- 20,000 distinct files (300 a directory) and 100 later copies of files
  spread over them: walked to the summary, every copy found in its chain;
- more distinct files than the memory DOS leaves free can hold:
  "Memory allocation error." on standard error, status 1, no summary, and
  the start drive and directory current again.

    memtest.py build/KESP.COM
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dosrun  # noqa: E402
import manyfiles  # noqa: E402

HELD = 20000   # what the far memory must hold
COPIES = 100
TOO_MANY = 40000  # 1 MB at 25 bytes an entry: past any conventional memory


def expected_script(n, copies):
    lines = []
    for i in manyfiles.copied(n, copies):
        nm = manyfiles.name(i)
        lines.append('rem del C:\\D%03d\\%s' % (i // 300, nm))
        lines.append('    del C:\\DCOPY\\%s' % nm)
    summary = ['', 'rem File(s)  %10d       to %10d' % (2 * copies, copies), '',
               'rem Size     %10d bytes to %10d bytes' % (0, 0),
               'rem            (%7dk)     to   (%7dk)' % (0, 0)]
    return ('\r\n'.join(lines + summary) + '\r\n').encode()


def main():
    kesp = sys.argv[1]
    try:
        dosrun.need_tools()
    except dosrun.Skip as e:
        print('skipped: %s' % e)
        return 77
    runcom = dosrun.runcom_path(kesp)
    checks = []

    trouble, status, state, out, err = manyfiles.run(kesp, runcom, HELD, 300,
                                                     copies=COPIES)
    want = expected_script(HELD, COPIES)
    checks += [
        ('%d files: ran to its end' % HELD, trouble is None, trouble),
        ('%d files: status 0' % HELD, status == 0, status),
        ('%d files: no message' % HELD, err == b'', err),
        ('%d files: every copy after its first copy, then the summary' % HELD,
         out == want, out[-300:]),
    ]

    trouble, status, state, out, err = manyfiles.run(kesp, runcom, TOO_MANY, 300,
                                                     cwd='\\D001')
    checks += [
        ('%d files: ran to its end' % TOO_MANY, trouble is None, trouble),
        ('%d files: status 1' % TOO_MANY, status == 1, status),
        ('%d files: the message, alone' % TOO_MANY, err == manyfiles.NOMEM, err),
        ('%d files: no summary' % TOO_MANY, b'rem File(s)' not in out, out[-200:]),
        ('start drive current', state and state['current'] == b'C', state),
        ('start directory current', state and state['cwd'].get(b'C') == b'\\D001',
         state),
    ]
    failed = 0
    for name, ok, got in checks:
        if not ok:
            failed += 1
            print('FAIL %s: got %r' % (name, got))
    print('%d passed, %d failed' % (len(checks) - failed, failed))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
