#!/usr/bin/env python3
"""How big KESP.COM is, how many distinct files it can register under
DOSBox before "Memory allocation error.", and what each costs.

    bench/dos-capacity.py [build/KESP.COM] [--per-dir 300]

Each trial is one floppy image with N distinct empty files, PER_DIR to a
directory (C:\\D000\\F00000.TXT, ...); a bisection finds the largest N
that the program walks to its summary. The memory DOS has free for the
program is read by the harness's launcher just before it starts KESP.COM.
Needs dosbox and mtools.
"""

import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'dosbox'))
import dosrun  # noqa: E402
import manyfiles  # noqa: E402

GOAL = 20000


def trial(kesp, runcom, n, per_dir):
    """('ok' or 'nomem', paragraphs free for the program); anything else is
    a fault and stops the benchmark."""
    trouble, status, state, out, err = manyfiles.run(kesp, runcom, n, per_dir)
    if trouble:
        raise SystemExit('N=%d: %s' % (n, trouble))
    free = state['free']
    if status == 0 and not err and b'rem File(s)' in out:
        return 'ok', free
    if status == 1 and err == manyfiles.NOMEM:
        return 'nomem', free
    raise SystemExit('N=%d: status %s, stderr %r' % (n, status, err))


def program_paras(kesp):
    """The paragraphs KESP.COM keeps for itself, from its link map."""
    mapfile = os.path.splitext(kesp)[0] + '.map'
    try:
        with open(mapfile) as f:
            m = re.search(r'0x([0-9a-f]+)\s+__prog_paras\b', f.read())
    except OSError:
        return None
    return int(m.group(1), 16) if m else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('kesp', nargs='?', default=os.path.join(ROOT, 'build', 'KESP.COM'))
    ap.add_argument('--per-dir', type=int, default=300)
    opts = ap.parse_args()
    dosrun.need_tools()
    runcom = dosrun.runcom_path(opts.kesp)
    print('KESP.COM size: %d bytes' % os.path.getsize(opts.kesp))

    result, free = trial(opts.kesp, runcom, GOAL, opts.per_dir)
    print('conventional memory free for KESP.COM: %d bytes' % (free * 16))
    prog = program_paras(opts.kesp)
    if prog:
        print('of it kept by the program (code, data, near heap, stack): '
              '%d bytes' % (prog * 16))
    # Near the estimate first: 25 bytes an entry in the rest.
    guess = (free - (prog or 0)) * 16 // 25
    lo, hi = (GOAL, None) if result == 'ok' else (0, GOAL)
    for n in (guess - 200, guess + 50):
        if lo < n and (hi is None or n < hi):
            if trial(opts.kesp, runcom, n, opts.per_dir)[0] == 'ok':
                lo = n
            else:
                hi = n
    while hi is None:
        n = lo * 2
        if n > 65535:
            raise SystemExit('no memory limit met below 65535 files')
        if trial(opts.kesp, runcom, n, opts.per_dir)[0] == 'ok':
            lo = n
        else:
            hi = n
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if trial(opts.kesp, runcom, mid, opts.per_dir)[0] == 'ok':
            lo = mid
        else:
            hi = mid
    print('distinct files registered: %d (%d fail with "Memory allocation '
          'error."), %d files a directory' % (lo, hi, opts.per_dir))
    print('bytes per registered file: %.1f of all the free memory'
          % (free * 16 / lo))
    if prog:
        print('bytes per registered file: %.1f of the far memory (entry and '
              'shared directory string)' % ((free - prog) * 16 / lo))
    print('goal: at least %d distinct files: %s'
          % (GOAL, 'met' if lo >= GOAL else 'NOT met'))


if __name__ == '__main__':
    main()
