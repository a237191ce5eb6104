#!/usr/bin/env python3
"""Property test of kesp over random machines.

    prop_test.py sim build/kesp-sim [--count N] [--seed S] [--out DIR]
    prop_test.py host build/kesp [--count N] [--seed S] [--out DIR]

`sim` runs build/kesp-sim on random DOS machines (gen.py) and checks every
run against the promises (check.py); `host` lays out random trees for
build/kesp (hostprop.py, with trees from hostgen.py checked by
hostcheck.py). A machine that breaks a promise is shrunk (shrink.py) and
written to DIR as a .case file; the exit status is 1 when any machine
failed. The machines of one seed are the same on every run.
"""

import argparse
import os
import random
import re
import sys
import tempfile
import time

import testpath  # noqa: F401  (the tests' folders, for a run by hand)
import check
import dosmodel
import gen
import shrink


def signature(problem):
    """A problem's kind: its words before the first value it quotes, so
    that shrinking keeps the same failure, not just the same promise."""
    return re.split(r"b?['\"]|\d", problem)[0].strip()


def sim_problems(kesp, lines, args, tmp):
    """Problems of one machine (None when the model cannot state it)."""
    try:
        m = dosmodel.Machine(lines)
        dosmodel.Plan(m, args)
    except (dosmodel.Unmodelled, dosmodel.BadFixture):
        return None, None
    r = check.run_sim(kesp, lines, args, tmp)
    tl = check.twin_lines(lines)
    t = check.run_sim(kesp, tl, args, tmp) if tl else None
    if r.status == 99 and b'answer read with no key left' in r.stderr:
        return None, r      # the generator's fault: too few answers
    if r.status == 98 or (t is not None and t.status == 98):
        return None, r      # a fixture the sim refuses
    return check.check_sim(lines, args, r, t), r


def expectation(lines, args):
    """Status and finals the checker can state for a machine without
    injected events, for the .case file."""
    if check.twin_lines(lines) is not None:
        return None
    m = dosmodel.Machine(lines)
    plan = dosmodel.Plan(m, args)
    if plan.stop is None:
        return {'status': 0, 'finals': ['final current ' + m.current.decode()]
                + ['final cwd %s \\%s' % (d.decode(), check.golden.escape(
                    plan.final[d].path())) for d in m.order]}
    return {'status': 1}


def machine_rng(seed, i):
    """The random source of machine i of a seed, the same in any order."""
    return random.Random('%d/%d' % (seed, i))


def run_sim_machines(kesp, count, seed, outdir, first=0, quiet=False):
    """Runs machines first .. first+count-1 of seed; returns
    (failed, statuses, outside the model)."""
    failed = unmodelled = 0
    statuses = {}
    t0 = time.time()
    with tempfile.TemporaryDirectory(prefix='kesp-prop-') as tmp:
        for i in range(first, first + count):
            lines, args = gen.SimGen(machine_rng(seed, i)).machine()
            problems, r = sim_problems(kesp, lines, args, tmp)
            if problems is None:
                unmodelled += 1
                continue
            statuses[r.status] = statuses.get(r.status, 0) + 1
            if not problems:
                continue
            failed += 1
            want = signature(problems[0])

            def still(l, a):
                p, _ = sim_problems(kesp, l, a, tmp)
                return bool(p) and any(signature(x) == want for x in p)

            sl, sa = shrink.shrink(lines, args, still)
            sp, sr = sim_problems(kesp, sl, sa, tmp)
            name = os.path.join(outdir, 'prop-sim-%d-%d.case' % (seed, i))
            origin = ('Property test machine %d of seed %d, shrunk from %d '
                      'lines and %d arguments; check it again with\n# '
                      'python3 tests/prop/prop_test.py case build/kesp-sim %s'
                      % (i, seed, len(lines), len(args), os.path.basename(name)))
            with open(name, 'w') as f:
                f.write(shrink.case_text(sl, sa, sp or problems, sr or r, origin,
                                         expectation(sl, sa)))
            print('FAIL machine %d: %s' % (i, problems[0]))
            for p in (sp or problems)[:6]:
                print('    ' + p)
            print('    shrunk to %d lines, %d arguments: %s' % (len(sl), len(sa), name))
    if not quiet:
        print('sim: %d machines in %.1f s, %d failed, %d outside the model; '
              'statuses %s' % (count, time.time() - t0, failed, unmodelled,
                               dict(sorted(statuses.items(), key=str))))
    return failed, statuses, unmodelled


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('build', choices=['sim', 'host', 'case', 'host-replay'],
                    help='case: check the .case files given after the '
                    'program (build/kesp-sim) against the promises; '
                    'host-replay: the .json trees of host failures (build/kesp)')
    ap.add_argument('program')
    ap.add_argument('cases', nargs='*')
    ap.add_argument('--count', type=int, default=None)
    ap.add_argument('--seed', type=int, default=2026)
    ap.add_argument('--out', default=None, help='folder for failing machines '
                    '(default: prop-failures in the working directory)')
    opts = ap.parse_args(argv)
    outdir = opts.out or os.path.abspath('prop-failures')
    os.makedirs(outdir, exist_ok=True)
    program = os.path.abspath(opts.program)
    if opts.build == 'host-replay':
        import hostprop
        return 1 if hostprop.replay(program, opts.cases) else 0
    if opts.build == 'case':
        failed = 0
        with tempfile.TemporaryDirectory(prefix='kesp-prop-') as tmp:
            for path in opts.cases:
                c = check.golden.parse_case(path)
                problems, _ = sim_problems(program, c['fixture'], c['args'], tmp)
                print('%s %s' % ('FAIL' if problems else
                                 'ok  ' if problems is not None else 'SKIP', path))
                for p in problems or ():
                    print('    ' + p)
                failed += bool(problems)
        return 1 if failed else 0
    if opts.build == 'sim':
        import mutate
        blind = mutate.selftest(program, opts.seed)
        for p in blind:
            print('CHECKER ' + p)
        failed = run_sim_machines(program, opts.count or 300, opts.seed, outdir)[0]
        failed += len(blind)
    else:
        import hostprop
        blind = hostprop.selftest(program, opts.seed)
        for p in blind:
            print('CHECKER ' + p)
        failed = hostprop.run_trees(program, opts.count or 150, opts.seed, outdir)[0]
        failed += len(blind)
    if failed:
        print('failing machines are in %s' % outdir)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
