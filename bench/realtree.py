"""The real-tree row of host-scale.py: the machine's own large trees
(by default /usr and /root, those of them that exist) walked as they
stand, all of them in one run of each tool. Nothing is generated there and
nothing is written there.

Tools: kesp, kesp-serial (every script of theirs compared byte for byte
with kesp's first), find -printf and fdfind, both told to pass by names
beginning with "." as kesp does (scalerun.py says how). find and fd may
meet entries they cannot read and say so with a status other than 0:
their status is not checked here. kesp passes such directories by with
status 0, so its status still must be 0.
"""

import os
import sys
import time

import scalerun
import scaletrees

DEFAULT = ['/usr', '/root']


def paths_from(arg, quick):
    """The trees to walk, from --real: None for the default (those of
    /usr and /root that exist; none with --quick), "none" for none."""
    if arg is None:
        return [] if quick else [p for p in DEFAULT if os.path.isdir(p)]
    if arg in ('', 'none'):
        return []
    paths = [os.path.abspath(p) for p in arg.split(',')]
    missing = [p for p in paths if not os.path.isdir(p)]
    if missing:
        sys.exit('--real: no directory %s' % ', '.join(missing))
    return paths


def report(paths, facts, res, seconds):
    print('\n== real trees %s: %s files, %s of them outside hidden names (those kesp walks, '
          'by a walk in Python), %s directories, %s other entries (measured in %.0f s)'
          % (' '.join(paths), f"{facts['files']:,}", f"{facts['shown']:,}", f"{facts['dirs']:,}",
             f"{facts['other']:,}", seconds))
    fw, fm = res['find']['wall'], res['find']['peak']
    print('  %-11s %10s %10s %10s %10s %8s %10s' % ('tool', 'wall s', 'peak MiB', 'wall/find',
                                                  'mem/find', 'threads', 'files'))
    for tool, r in res.items():
        files = r['listed'] if tool in scalerun.LISTERS else facts['shown']
        print('  %-11s %10.4f %10.1f %10.2f %10.2f %8d %10s'
              % (tool, r['wall'], r['peak'] / 1024, r['wall'] / fw, r['peak'] / fm, r['threads'],
                 f"{files:,}"))
    print('  (files: the lines find and fdfind printed; for kesp and kesp-serial the Python '
          'walk\'s count; kesp\'s script: %s lines)' % f"{res['kesp']['listed']:,}")
    if res['kesp']['said']:
        print('  ' + res['kesp']['said'])


def row(paths, tools, runs, cold_runs, cold_note, scratch, outs, label, mismatches):
    """(facts, warm results, cold results or None) of the real trees;
    tools as (name, command) with scalerun.TREE where the paths go."""
    start = time.perf_counter()
    facts = scaletrees.walk_facts(paths)
    lax = {t for t, _ in tools} - set(scalerun.SCRIPTS)
    scripts = scalerun.Scripts(scalerun.expand(dict(tools)['kesp'], paths), outs, scratch,
                               label, mismatches)
    warm = scalerun.measure(tools, paths, runs, scratch, outs, scripts, lax)
    report(paths, facts, warm, time.perf_counter() - start)
    cold = None
    if not cold_note:
        cold = scalerun.measure_cold(tools, paths, cold_runs, scratch, outs, scripts, lax)
        if isinstance(cold, str):
            print('  cold cache: no figures: the caches could not be dropped: %s' % cold)
            cold = None
        else:
            print('  cold cache, best of %d runs, caches dropped before each: %s'
                  % (cold_runs, ', '.join('%s %.3f s' % (t, c['wall']) for t, c in cold.items())))
    print('  kesp\'s and kesp-serial\'s scripts compared %d times, %d of them run again'
          % (scripts.compared, scripts.reruns))
    return facts, warm, cold
