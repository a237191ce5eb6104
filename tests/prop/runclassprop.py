#!/usr/bin/env python3
"""Property test of kesprun's classes and kept folders on the random trees
of classprop.py, against its model of the record.

    runclassprop.py build/kesp build/kesprun [--count N] [--seed S] [--first I]

For each tree kesp lists it, kesprun -n -k ... and then kesprun -k ... run
its script, and:

- both records are the model's (kespchk's) record, line for line, with its
  summary, and the status is the model's;
- the files as the real run leaves them: each class keeps its copies under
  kept folders, untouched, or exactly one copy when it has none there, and
  no other file goes.

A group of more copies than kesprun proves at once (64) has its classes
found in each batch apart and its first copy always kept: for such a tree
only the files are checked, each class keeping at least one copy.
"""

import argparse
import collections
import os
import shutil
import sys
import tempfile
import time

import testpath  # noqa: F401  (the tests' folders, for a run by hand)
from hostlib import plain_tempdir
from classgen import Gen, keep_args, layout, tree_rng
from classprop import body, first_line_diff, host, model, run

BATCH = 64  # the copies kesprun proves together, the first copy aside


def files_problems(t, classes, under, others, before, whole):
    problems = []
    for copies in classes.values():
        left = [p for p in copies if os.path.lexists(p)]
        mine = [p for p in copies if under(p)]
        rel = lambda ps: [os.path.relpath(p, t) for p in ps]
        if not left:
            problems.append('every copy of a class gone: %s' % rel(copies))
        elif not set(mine) <= set(left):
            problems.append('a copy under a kept folder gone: %s' % rel(set(mine) - set(left)))
        elif whole and mine and left != mine:
            problems.append('a class with copies under kept folders left %s, not %s'
                            % (rel(left), rel(mine)))
        elif whole and not mine and len(left) != 1:
            problems.append('a class with no copy under a kept folder left %s' % rel(left))
        for p in mine:
            st = os.lstat(p)
            if (st.st_ino, st.st_mtime_ns, st.st_ctime_ns) != before[p]:
                problems.append('a copy under a kept folder touched: %s' % rel([p]))
    problems += ['a file of no group gone: %s' % os.path.relpath(p, t)
                 for p in others if not os.path.lexists(p)]
    return problems


def tree_problems(kesp, kesprun, sketch, tmp, gen):
    top = tempfile.mkdtemp(dir=tmp)
    try:
        t = layout(sketch, top)
        k = run([kesp, t])
        if k.status != 0:
            return ['kesp: status %d: %s' % (k.status, k.err.strip())]
        sketch['keeps'] = gen.keeps(sketch, [os.path.relpath(host(p), t)
                                             for _, p, _ in body(k.out)])
        args = keep_args(sketch, top, t)
        script = os.path.join(top, 'DUPS.BAT')
        with open(script, 'w', encoding='latin-1') as f:
            f.write(k.out)
        kept_real = [os.path.join(t, d) for _, d, _ in sketch['keeps']]
        out, _, status, classes, under = model(sketch, t, k.out, kept_real)
        groups = collections.Counter()
        for (key, _), copies in classes.items():
            groups[key] += len(copies)
        whole = max(groups.values(), default=0) <= BATCH + 1
        grouped = {p for copies in classes.values() for p in copies}
        others = [os.path.join(t, f[0]) for f in sketch['files']
                  if os.path.join(t, f[0]) not in grouped]
        before = {p: (os.lstat(p).st_ino, os.lstat(p).st_mtime_ns, os.lstat(p).st_ctime_ns)
                  for p in grouped}
        problems = []
        for what, argv in (('-n', ['-n']), ('the run', [])):
            r = run([kesprun] + argv + args + [script])
            if whole and r.out != out:
                problems.append('%s: a record other than the model\'s: %s'
                                % (what, first_line_diff(out, r.out)))
            if whole and r.status != status:
                problems.append('%s: status %d, want %d: %s' % (what, r.status, status, r.err))
        return problems + files_problems(t, classes, under, others, before, whole)
    finally:
        shutil.rmtree(top)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('kesp')
    ap.add_argument('kesprun')
    ap.add_argument('--count', type=int, default=150)
    ap.add_argument('--seed', type=int, default=2026)
    ap.add_argument('--first', type=int, default=0)
    opts = ap.parse_args(argv)
    kesp, kesprun = os.path.abspath(opts.kesp), os.path.abspath(opts.kesprun)
    base = plain_tempdir()
    try:
        failed, wholes = 0, 0
        t0 = time.time()
        for i in range(opts.first, opts.first + opts.count):
            g = Gen(tree_rng(opts.seed, i))
            problems = tree_problems(kesp, kesprun, g.tree(), base, g)
            if problems:
                failed += 1
                print('FAIL tree %d of seed %d: %s' % (i, opts.seed, problems[0]))
                for p in problems[1:6]:
                    print('    ' + p)
        print('kesprun classes: %d trees in %.1f s, %d failed'
              % (opts.count, time.time() - t0, failed))
        return 1 if failed else 0
    finally:
        shutil.rmtree(base)


if __name__ == '__main__':
    sys.exit(main())
