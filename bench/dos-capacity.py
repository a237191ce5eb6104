#!/usr/bin/env python3
"""How big KESP.COM is and how many distinct files it can register under
DOSBox before "Memory allocation error.".

    bench/dos-capacity.py [build/KESP.COM] [--per-dir 300]

Each trial is one floppy image with N distinct empty files, PER_DIR to a
directory (C:\\D000\\F00000.TXT, ...); a bisection finds the largest N
that the program walks to its summary. Needs dosbox and mtools.
"""

import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'dosbox'))
import dosrun  # noqa: E402
import manyfiles  # noqa: E402



def trial(kesp, runcom, n, per_dir):
    """'ok' when the walk of N files completes, 'nomem' when the heap runs
    out; anything else is a fault and stops the benchmark."""
    trouble, status, _, out, err = manyfiles.run(kesp, runcom, n, per_dir)
    if trouble:
        raise SystemExit('N=%d: %s' % (n, trouble))
    if status == 0 and not err and b'rem File(s)' in out:
        return 'ok'
    if status == 1 and err == manyfiles.NOMEM:
        return 'nomem'
    raise SystemExit('N=%d: status %s, stderr %r' % (n, status, err))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('kesp', nargs='?', default=os.path.join(ROOT, 'build', 'KESP.COM'))
    ap.add_argument('--per-dir', type=int, default=300)
    opts = ap.parse_args()
    dosrun.need_tools()
    runcom = dosrun.runcom_path(opts.kesp)
    print('KESP.COM size: %d bytes' % os.path.getsize(opts.kesp))

    lo, hi = 0, 500
    while trial(opts.kesp, runcom, hi, opts.per_dir) == 'ok':
        lo, hi = hi, hi * 2
        if hi > 20000:
            raise SystemExit('no memory limit met below 20000 files')
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if trial(opts.kesp, runcom, mid, opts.per_dir) == 'ok':
            lo = mid
        else:
            hi = mid
    print('distinct files registered: %d (%d fail with "Memory allocation '
          'error."), %d files a directory' % (lo, hi, opts.per_dir))


if __name__ == '__main__':
    main()
