#!/usr/bin/env python3
"""Under DOSBox, a disk with more distinct files than KESP.COM can hold:
"Memory allocation error." on standard error, status 1, no summary, and the
start drive and directory current again.

    memtest.py build/KESP.COM
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dosrun  # noqa: E402
import manyfiles  # noqa: E402

FILES = 2400  # well past what the heap holds; a floppy's worth of entries


def main():
    kesp = sys.argv[1]
    try:
        dosrun.need_tools()
    except dosrun.Skip as e:
        print('skipped: %s' % e)
        return 77
    trouble, status, state, out, err = manyfiles.run(
        kesp, dosrun.runcom_path(kesp), FILES, 300, cwd='\\D001')
    checks = [
        ('ran to its end', trouble is None, trouble),
        ('status 1', status == 1, status),
        ('the message, alone', err == manyfiles.NOMEM, err),
        ('no summary', b'rem File(s)' not in out, out[-200:]),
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
