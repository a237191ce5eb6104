#!/usr/bin/env python3
"""kesp against another build of it on one tree, run in turn: what a change
cost or gave.

    python3 bench/paired.py --before OLD/kesp [--kesp build/kesp]
                            [--tree files-1000000] [--runs 21] [--cores N]
                            [--workdir /var/tmp/kesp-bench]

The tree is one of bench/host-scale.py's (made there if missing, and kept
for the next run). Both builds run once unmeasured, and their scripts
must be the same bytes; then kesp and the build before run in turn, RUNS
times each, standard output to /dev/null. Each pair's ratio of wall time
and of CPU time (user and system) is taken, so that a machine whose speed
drifts moves both alike; the medians of the ratios are the figures to
quote, with their lowest and highest beside them.
"""

import argparse
import importlib.util
import os
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def scale():
    found = importlib.util.spec_from_file_location('hostscale', os.path.join(HERE, 'host-scale.py'))
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


def once(cmd, out, cores):
    """(wall s, cpu s, status) of one run, its standard output to out."""
    pre = (lambda: os.sched_setaffinity(0, cores)) if cores else None
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL,
                       preexec_fn=pre, env=dict(os.environ, TZ='UTC'))
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, p.returncode


def script(cmd):
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True,
                       env=dict(os.environ, TZ='UTC'))
    return p.returncode, p.stdout, p.stderr


def spread(xs, fmt='%.3f'):
    return ' / '.join(fmt % x for x in (min(xs), statistics.median(xs), max(xs)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--before', required=True, help='the build to compare with')
    ap.add_argument('--kesp', default=os.path.join(ROOT, 'build', 'kesp'))
    ap.add_argument('--tree', default='files-1000000')
    ap.add_argument('--runs', type=int, default=21)
    ap.add_argument('--cores', type=int, help='run both on the first N CPUs')
    ap.add_argument('--workdir', default='/var/tmp/kesp-bench')
    opts = ap.parse_args()
    hs = scale()
    sizes = [int(opts.tree.split('-')[1])] if opts.tree.startswith('files-') else [10000]
    plans = {p[0]: p for p in hs.tree_plans(sizes)}
    if opts.tree not in plans:
        sys.exit('--tree: one of %s' % ', '.join(sorted(plans)))
    os.makedirs(opts.workdir, exist_ok=True)
    hs.check_space(opts.workdir, [plans[opts.tree]])
    top, meta = hs.ensure_tree(opts.workdir, opts.tree, plans[opts.tree][1])
    cores = set(sorted(os.sched_getaffinity(0))[:opts.cores]) if opts.cores else None
    new, old = [os.path.abspath(opts.kesp), top], [os.path.abspath(opts.before), top]
    a, b = script(new), script(old)
    print('tree %s: %d files; kesp %s, before %s%s' % (
        opts.tree, meta['files'], new[0], old[0],
        ', on %d cores' % len(cores) if cores else ''))
    if a[0] != 0 or b[0] != 0:
        sys.exit('status: kesp %d, before %d' % (a[0], b[0]))
    if a[1] != b[1]:
        sys.exit('the scripts differ: kesp %d bytes, before %d' % (len(a[1]), len(b[1])))
    print('the scripts are the same bytes (%d); standard error: kesp %d bytes, before %d'
          % (len(a[1]), len(a[2]), len(b[2])))
    walls, cpus, rw, rc = {'kesp': [], 'before': []}, {'kesp': [], 'before': []}, [], []
    with open(os.devnull, 'wb') as null:
        for _ in range(opts.runs):
            wa, ca, sa = once(new, null, cores)
            wb, cb, sb = once(old, null, cores)
            if sa or sb:
                sys.exit('status: kesp %d, before %d' % (sa, sb))
            walls['kesp'].append(wa)
            walls['before'].append(wb)
            cpus['kesp'].append(ca)
            cpus['before'].append(cb)
            rw.append(wa / wb)
            rc.append(ca / cb if cb else 1.0)
    print('%d runs each, in turn; lowest / median / highest' % opts.runs)
    for name in ('kesp', 'before'):
        print('  %-7s wall s %s   cpu s %s' % (name, spread(walls[name]), spread(cpus[name])))
    print('  kesp/before, pair by pair: wall %s   cpu %s' % (spread(rw), spread(rc)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
