#!/usr/bin/env python3
"""A long run of the property test: many machines, on every core.

    python3 tests/prop/soak.py --count N --seed S build/kesp-sim
    python3 tests/prop/soak.py --host --count N --seed S build/kesp

Machine i of seed S is the same as in prop_test.py, so a failure found here
comes back with the same seed and number. Failing machines are shrunk and
written as .case files to --out (default: prop-failures).
"""

import argparse
import multiprocessing
import os
import sys
import time

import prop_test


def _chunk(job):
    build, program, first, count, seed, outdir = job
    if build == 'sim':
        return prop_test.run_sim_machines(program, count, seed, outdir,
                                          first=first, quiet=True)
    import hostprop
    return hostprop.run_trees(program, count, seed, outdir, first=first,
                              quiet=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('program')
    ap.add_argument('--count', type=int, required=True)
    ap.add_argument('--seed', type=int, required=True)
    ap.add_argument('--host', action='store_true',
                    help='trees on the host for build/kesp, not sim machines')
    ap.add_argument('--jobs', '-j', type=int, default=os.cpu_count() or 1)
    ap.add_argument('--out', default=None)
    opts = ap.parse_args()
    outdir = os.path.abspath(opts.out or 'prop-failures')
    os.makedirs(outdir, exist_ok=True)
    build = 'host' if opts.host else 'sim'
    step = 50 if build == 'sim' else 10
    jobs = [(build, os.path.abspath(opts.program), first,
             min(step, opts.count - first), opts.seed, outdir)
            for first in range(0, opts.count, step)]
    t0 = time.time()
    failed = unmodelled = 0
    statuses = {}
    with multiprocessing.Pool(opts.jobs) as pool:
        for f, st, un in pool.imap_unordered(_chunk, jobs):
            failed += f
            unmodelled += un
            for k, v in st.items():
                statuses[k] = statuses.get(k, 0) + v
    print('%s soak, seed %d: %d machines in %.1f s, %d failed, %d outside the '
          'model; statuses %s' % (build, opts.seed, opts.count, time.time() - t0,
                                  failed, unmodelled,
                                  dict(sorted(statuses.items(), key=str))))
    if failed:
        print('failing machines are in %s' % outdir)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
