#!/usr/bin/env python3
"""How big KESP.COM is, how many distinct files it can register under
DOSBox before "Memory allocation error." with DOSBox's XMS driver and
without it, and what a file costs in time.

    bench/dos-capacity.py [build/KESP.COM] [--per-dir 300] [--configs max,defaults]

Drive C is a host folder with N distinct empty files, PER_DIR to a
directory (C:\\D0000\\F000000.TXT, ...). Each figure is measured under
each DOSBox configuration asked for: "max" is the harness's own
(cycles=max, core=normal), "defaults" DOSBox's (cycles=auto, core=auto).

- Without XMS (xms=false): a bisection finds the largest N that the
  program walks to its summary.
- With XMS: one run on more files than the driver's memory can hold, each
  directory but the first starting with a copy of the first file of the
  one before; the last copy listed before the message says which
  directory the run was in, so the figure is to within one directory.
- Time a file: the DOSBox run's wall time less that of a run on an empty
  drive, over N (best of two runs at 20,000 files, one at 200,000).

Needs dosbox and mtools.
"""

import argparse
import os
import re
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'dosbox'))
import dosrun  # noqa: E402
import manyfiles  # noqa: E402

GOAL = 24660                  # without XMS: as many as the store held before it had XMS
SMALL, LARGE = 20000, 200000   # files in the timed runs
TARGET = 2.0                   # XMS at LARGE against conventional at SMALL
CONFIGS = {'max': {}, 'defaults': {'cycles': 'auto', 'core': 'auto'}}
NOXMS = {'xms': False}
TIMEOUT = 3600


def progress(msg):
    print('... ' + msg, file=sys.stderr, flush=True)


def checked(what, result):
    trouble = result[0]
    if trouble:
        raise SystemExit('%s: %s' % (what, trouble))
    return result[1:]


def program_paras(kesp):
    """The paragraphs KESP.COM keeps for itself, from its link map."""
    mapfile = os.path.splitext(kesp)[0] + '.map'
    try:
        with open(mapfile) as f:
            m = re.search(r'0x([0-9a-f]+)\s+__prog_paras\b', f.read())
    except OSError:
        return None
    return int(m.group(1), 16) if m else None


def conventional_limit(kesp, runcom, per_dir, conf):
    """(largest N walked to its summary without XMS, the smallest N that
    fails, paragraphs free for the program)."""
    free = None

    def ok(n):
        nonlocal free
        with manyfiles.Tree(kesp, runcom, n, per_dir, disk='host') as tree:
            status, state, out, err = checked('N=%d' % n, tree.run(
                conf=dict(conf, **NOXMS), timeout=TIMEOUT))
        free = state['free']
        if status == 0 and not err and b'rem File(s)' in out:
            return True
        if status == 1 and err == manyfiles.NOMEM:
            return False
        raise SystemExit('N=%d: status %s, stderr %r' % (n, status, err))

    # Near the estimate first: 24 bytes an entry in the far memory.
    lo, hi = (GOAL, None) if ok(GOAL) else (0, GOAL)
    guess = (free - (program_paras(kesp) or 0)) * 16 // 24
    for n in (guess - 200, guess + 50):
        if lo < n and (hi is None or n < hi):
            if ok(n):
                lo = n
            else:
                hi = n
    while hi is None:
        n = lo * 2
        if n > 65535:
            raise SystemExit('no memory limit met below 65535 files')
        if ok(n):
            lo = n
        else:
            hi = n
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if ok(mid):
            lo = mid
        else:
            hi = mid
    return lo, hi, free


def xms_limit(tree, per_dir, n, conf):
    """(fewest, most) distinct files registered before the message, from
    the last directory whose leading copy was listed, and the state."""
    status, state, out, err = checked('XMS capacity', tree.run(
        conf=conf, timeout=TIMEOUT))
    if status == 0:
        raise SystemExit('XMS capacity: all %d files held; make the tree '
                         'bigger' % n)
    if status != 1 or err != manyfiles.NOMEM:
        raise SystemExit('XMS capacity: status %s, stderr %r' % (status, err))
    dirs = [int(d) for d in re.findall(rb'^    del C:\\D(\d+)\\', out, re.M)]
    if dirs != list(range(1, len(dirs) + 1)):
        raise SystemExit('XMS capacity: the copies listed skip directories')
    last = len(dirs)  # the directory the run was in when memory ran out
    return last * per_dir, (last + 1) * per_dir - 1, state


def timed(tree, conf, reps):
    best = None
    for _ in range(reps):
        status, state, out, err = checked('timed run', tree.run(
            conf=conf, timeout=TIMEOUT))
        if status != 0 or err:
            raise SystemExit('timed run: status %s, stderr %r' % (status, err))
        best = tree.seconds if best is None else min(best, tree.seconds)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('kesp', nargs='?', default=os.path.join(ROOT, 'build', 'KESP.COM'))
    ap.add_argument('--per-dir', type=int, default=300)
    ap.add_argument('--configs', default='max,defaults',
                    help='DOSBox configurations: max, defaults')
    opts = ap.parse_args()
    names = opts.configs.split(',')
    for c in names:
        if c not in CONFIGS:
            raise SystemExit('unknown configuration %s' % c)
    dosrun.need_tools()
    runcom = dosrun.runcom_path(opts.kesp)
    per = opts.per_dir
    started = time.monotonic()
    rows = {}  # label -> {config: text}

    def put(label, c, text):
        rows.setdefault(label, {})[c] = text

    with manyfiles.Tree(opts.kesp, runcom, 0, per, disk='host') as empty:
        empty.run()
        xmskib = empty.run()[2]['xmsfree']
    if not xmskib:
        raise SystemExit('DOSBox shows no XMS driver')
    # More files than the driver's memory holds at 24 bytes a file.
    big = (xmskib * 1024 // 24 // 50000 + 1) * 50000
    progress('making %d files for the XMS capacity run' % big)
    trees = {'cap': manyfiles.Tree(opts.kesp, runcom, big, per, disk='host',
                                   markers=True)}
    progress('making %d and %d files for the timed runs' % (SMALL, LARGE))
    trees.update({n: manyfiles.Tree(opts.kesp, runcom, n, per, disk='host')
                  for n in (0, SMALL, LARGE)})
    try:
        for c in names:
            conf = CONFIGS[c]
            progress('%s: conventional memory capacity (bisection)' % c)
            lo, hi, free = conventional_limit(opts.kesp, runcom, per, conf)
            put('distinct files, no XMS (largest N walked)', c, '%d' % lo)
            put('  bytes of free DOS memory a file', c, '%.1f' % (free * 16 / lo))
            progress('%s: XMS capacity (one run on %d files)' % (c, big))
            xlo, xhi, state = xms_limit(trees['cap'], per, big, conf)
            put('distinct files, XMS (within a directory)', c, '%d-%d' % (xlo, xhi))
            put('  bytes of free XMS a file', c, '%.1f' % (xmskib * 1024 / xlo))
            put('  XMS free after the message == before', c,
                'yes' if state['xmsafter'] == state['xmsfree'] else
                'NO (%s of %s KiB)' % (state['xmsafter'], state['xmsfree']))

            progress('%s: timed runs' % c)
            per_file = {}
            for key, n, store in (('conv', SMALL, NOXMS), ('xms', SMALL, {}),
                                  ('xms', LARGE, {})):
                cf = dict(conf, **store)
                reps = 2 if n <= SMALL else 1
                base = timed(trees[0], cf, 2)
                per_file[key, n] = (timed(trees[n], cf, reps) - base) / n
            conv = per_file['conv', SMALL]
            put('ms a file, no XMS, %d files' % SMALL, c, '%.4f' % (conv * 1e3))
            put('ms a file, XMS, %d files' % SMALL, c,
                '%.4f' % (per_file['xms', SMALL] * 1e3))
            put('ms a file, XMS, %d files' % LARGE, c,
                '%.4f' % (per_file['xms', LARGE] * 1e3))
            put('ratio XMS %d / no XMS %d' % (SMALL, SMALL), c,
                '%.2f' % (per_file['xms', SMALL] / conv))
            r = per_file['xms', LARGE] / conv
            put('ratio XMS %d / no XMS %d (target <= %.1f)' % (LARGE, SMALL, TARGET),
                c, '%.2f %s' % (r, 'met' if r <= TARGET else 'NOT met'))
    finally:
        for t in trees.values():
            t.close()

    print('KESP.COM size: %d bytes' % os.path.getsize(opts.kesp))
    print('conventional memory free for KESP.COM: %d bytes; XMS free: %d KiB'
          % (free * 16, xmskib))
    prog = program_paras(opts.kesp)
    if prog:
        print('of it kept by the program (code, data, near heap, stack): '
              '%d bytes' % (prog * 16))
    print('%d files a directory; XMS capacity from one run on %d files, to '
          'within one directory' % (per, big))
    width = max(len(k) for k in rows)
    print('%-*s  %s' % (width, '', '  '.join('%16s' % c for c in names)))
    for label, vals in rows.items():
        print('%-*s  %s' % (width, label,
                            '  '.join('%16s' % vals.get(c, '') for c in names)))
    print('configurations: max = cycles=max core=normal (the harness); '
          'defaults = cycles=auto core=auto (DOSBox\'s)')
    print('with cycles=max DOSBox tunes its speed as a run goes: its times a '
          'file vary from run to run, short runs the most')
    print('goal: at least %d distinct files without XMS: %s'
          % (GOAL, 'met' if all(int(rows['distinct files, no XMS (largest N '
                                     'walked)'][c]) >= GOAL for c in names)
             else 'NOT met'))
    print('benchmark time: %.0f s' % (time.monotonic() - started))


if __name__ == '__main__':
    main()
