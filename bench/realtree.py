"""The real-tree row of host-scale.py: the machine's own large trees
(by default /usr and /root, those of them that exist) walked as they
stand, all of them in one run of each tool. Nothing is generated there and
nothing is written there; nothing inside them is left out.

Tools: kesp, kesp-serial (their scripts compared byte for byte), find
-printf and fdfind -S (fd with a size filter, so that it stats every
file). find and fd may meet entries they cannot read and say so with a
status other than 0: their status is not checked here. kesp passes such
directories by with status 0, so its status still must be 0.
"""

import os
import subprocess
import sys
import time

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


def count(paths, env):
    """{'files', 'dirs', 'other', 'shown'} as find sees the trees now:
    regular files, directories (the trees' tops among them), everything
    else, and the regular files with no name in their path beginning with
    "." (those kesp walks; it names fewer, leaving out read-only files)."""
    out = subprocess.run(['find'] + paths + ['-printf', '%y %P\\0'], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    facts = {'files': 0, 'dirs': 0, 'other': 0, 'shown': 0}
    for entry in out.split(b'\0')[:-1]:
        kind, rel = entry[:1], entry[2:]
        if kind == b'f':
            facts['files'] += 1
            facts['shown'] += b'/.' not in b'/' + rel
        else:
            facts['dirs' if kind == b'd' else 'other'] += 1
    return facts


def lines(path):
    with open(path, 'rb') as f:
        return f.read().count(b'\n')


def measure(tools, paths, runs, scratch, hs, mismatches):
    """{tool: (best wall s, peak KiB, most threads seen)} of the real trees,
    each tool run once unmeasured first. kesp-serial's script must be the
    same bytes as kesp's; as a tree may change between the two runs (a
    cache being written), both run once more before a difference counts.
    hs is the host-scale module, whose runners these are."""
    results = {}
    listed = {}
    for tool, cmd in tools:
        cmd = hs.expand(cmd, paths)
        lax = tool not in ('kesp', 'kesp-serial')
        out = os.path.join(scratch, 'real.%s.out' % tool)
        threads = hs.run_watched(cmd, out, scratch, any_status=lax)
        if tool == 'kesp-serial':
            kesp_out = os.path.join(scratch, 'real.kesp.out')
            diff = hs.same_output(kesp_out, out, 'real trees')
            if diff:
                print('  kesp and kesp-serial differ once; both run again (%s)' % diff, flush=True)
                hs.run_watched(hs.expand(dict(tools)['kesp'], paths), kesp_out, scratch)
                hs.run_watched(cmd, out, scratch)
                diff = hs.same_output(kesp_out, out, 'real trees')
            if diff:
                print('\n*** OUTPUT MISMATCH *** %s\n' % diff, flush=True)
                mismatches.append(diff)
        listed[tool] = lines(out)
        timed = [hs.run(cmd, os.devnull, scratch, any_status=lax) for _ in range(runs)]
        results[tool] = (min(t for t, _ in timed), max(p for _, p in timed), threads)
    return results, listed


def report(paths, facts, res, listed, seconds):
    print('\n== real trees %s: %s files (%s outside hidden names, which kesp walks), '
          '%s directories, %s other entries (measured in %.0f s)'
          % (' '.join(paths), f"{facts['files']:,}", f"{facts['shown']:,}", f"{facts['dirs']:,}",
             f"{facts['other']:,}", seconds))
    fw, fm, _ = res['find']
    print('  %-11s %10s %10s %10s %10s %8s %10s' % ('tool', 'wall s', 'peak MiB', 'wall/find',
                                                  'mem/find', 'threads', 'lines out'))
    for tool, (wall, kib, threads) in res.items():
        print('  %-11s %10.4f %10.1f %10.2f %10.2f %8d %10s'
              % (tool, wall, kib / 1024, wall / fw, kib / fm, threads, f"{listed[tool]:,}"))
    kw = res['kesp'][0]
    print('  kesp/find wall %.2f%s' % (kw / fw, ''.join(
        ', kesp/%s wall %.2f' % (t, kw / res[t][0]) for t in ('kesp-serial', 'fdfind -S') if t in res)))
    if 'fdfind -S' in res:
        print('  (fdfind -S leaves out files over 100 MB)')


def table(paths, facts, warm, cold, cores, runs, cold_runs):
    """The summary's markdown table of the real trees: warm, and cold when
    there are cold figures."""
    tools = [t for t in ('kesp', 'kesp-serial', 'find', 'fdfind -S') if t in warm]
    print('\nReal trees (%d cores; %s as they stand, %s files, %s directories; warm best of %d%s):\n'
          % (cores, ' '.join(paths), f"{facts['files']:,}", f"{facts['dirs']:,}", runs,
             ', cold best of %d, caches dropped before each run' % cold_runs if cold else ''))
    ratios = [t for t in ('find', 'fdfind -S') if t in warm]
    head = ['cache', 'files', 'dirs', 'files kesp walks'] + [t + ' s' for t in tools]
    head += ['kesp/' + t for t in ratios]
    print('| ' + ' | '.join(head) + ' |')
    print('|' + '---|' * len(head))
    for name, walls in (('warm', {t: w[0] for t, w in warm.items()}), ('cold', cold)):
        if not walls:
            continue
        cells = [name, f"{facts['files']:,}", f"{facts['dirs']:,}", f"{facts['shown']:,}"]
        cells += ['%.3f' % walls[t] if t in walls else '-' for t in tools]
        cells += ['%.2f' % (walls['kesp'] / walls[t]) if t in walls else '-' for t in ratios]
        print('| ' + ' | '.join(cells) + ' |')


def row(hs, paths, tools, runs, cold_runs, cold_note, scratch, mismatches):
    """(facts, warm results, cold walls or None) of the real trees; tools
    as (name, command) with hs.TREE where the paths go."""
    start = time.perf_counter()
    facts = count(paths, hs.ENV)
    warm, listed = measure(tools, paths, runs, scratch, hs, mismatches)
    report(paths, facts, warm, listed, time.perf_counter() - start)
    if cold_note:
        return facts, warm, None
    cold = hs.measure_cold(tools, paths, cold_runs, scratch, lax={'find', 'fdfind -S'})
    if isinstance(cold, str):
        print('  cold cache: no figures: the caches could not be dropped: %s' % cold)
        return facts, warm, None
    hs.report_cold(cold, cold_runs)
    return facts, warm, cold
