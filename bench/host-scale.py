#!/usr/bin/env python3
"""How kesp's time and memory grow with the number of files, beside its
one-thread build, find, fd and three duplicate finders that compare
contents (jdupes, rmlint, fdupes).

    python3 bench/host-scale.py [--kesp build/kesp] [--serial build/kesp-serial]
                                [--sizes 10000,100000,1000000] [--cores N]
                                [--peers jdupes,rmlint,fdupes,fdfind] [--runs R]
                                [--cold-runs C] [--real PATH,PATH|none] [--workdir DIR]
                                [--keep] [--quick]
    python3 bench/host-scale.py --clean [--workdir DIR]

Trees, made once under WORKDIR (default /var/tmp/kesp-bench) and reused:
files-N for each size (directories of 100 files three levels deep, 10% of
the files true copies of a file in another directory, 5% named with common
names such as package.json that repeat with other sizes), samename-100000
(100,000 package.json files of different sizes, one to a directory, in 1,000
directories of 100 subdirectories), distinct-100000 (the same with every
name different, to tell name collisions from the cost of 101,000
directories) and media-2000 (1,000 files of 1 MiB and
a copy of each).

On every tree: kesp, kesp-serial (the same program without read-ahead, one
thread; --serial, by default kesp-serial beside --kesp's binary, its column
skipped with a note when that file is missing), find -printf (name, size,
time: what kesp needs of a file), and fdfind -u -t f (names only). On the
files trees the content-comparing peers too (jdupes, rmlint and fdupes on
files-100000, jdupes on files-1000000; all of them on media-2000); --peers
narrows the optional peers (fdfind and those three; "none" for none).
Each tool runs once unmeasured, then R times (3; 2 on a tree of 1,000,000
files or more) with stdout to /dev/null; the best wall time and the largest
peak RSS are shown. The unmeasured runs' outputs are checked: kesp's
against the tree's true copies, kesp-serial's byte for byte against kesp's
(a difference is reported and makes the exit status 1), the peers' counts.

Cold cache, where /proc/sys/vm/drop_caches can be written (root): on
files-100000 and files-1000000, kesp, kesp-serial, find -printf and
fdfind -S -100m (a size filter, so that fd stats every file) each run C
times (2) after sync and "echo 3 > drop_caches"; the best is shown.

The real trees (bench/realtree.py): the machine's own /usr and /root (those
that exist; --real names others, "none" leaves the row out), walked as they
stand, all in one run of each tool: kesp, kesp-serial (the same bytes, or
both run once more before a difference counts, as a tree may change
between runs), find -printf and fdfind -S, warm (best of R, 3 by default)
and, as root, cold (best of C); fdfind -S runs there whatever --peers says.
It prints the files and directories find counted, the files kesp walks
(no name beginning with "." on their path) and the ratios to find and fd.
find's and fd's status is not checked there (entries they cannot read).

--cores N runs every measured command on the first N CPUs of this process's
affinity mask; the core count printed is then N. The header also prints
the online CPU count, what a thread pool sized from get_nprocs() or
/sys/devices/system/cpu/online would take whatever the mask, and each
tool's table shows the most threads it was seen running.

--quick walks only files-10000, with the peers that are already installed,
and no real trees unless --real names them.
--keep keeps the scratch folder with the outputs of the unmeasured runs;
--clean removes the trees (and kept scratch folders).
Linux only: the peers come from apt-get, peak memory from wait4.
"""

import argparse
import os
import re
import shutil
import sys
import tempfile
import time

import realtree
import scalerun
from scalerun import (DROP, ENV, FD, FD_STAT, FIND, OPTIONAL, PEER_CMDS, PEERS_FOR, TREE,
                      become_subreaper, check_kesp, cold_allowed, expand, measure,
                      measure_cold, peer_ready, run, run_watched, same_output)
from scaletrees import (MIB, MTIME0, SEED, check_space, ensure_tree, gen_media, tree_plans,
                        write_file)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COLD_SIZES = (100000, 1000000)       # files trees also timed with the cache dropped
T0 = time.perf_counter()

# --- report --------------------------------------------------------------

def cpus(ids):
    """0-3,8 for {0, 1, 2, 3, 8}."""
    ids, spans = sorted(ids), []
    for c in ids:
        if spans and c == spans[-1][1] + 1:
            spans[-1][1] = c
        else:
            spans.append([c, c])
    return ','.join('%d' % a if a == b else '%d-%d' % (a, b) for a, b in spans)


def report(meta, res, empty_kib, seconds):
    n = meta['files']
    print('\n== %s: %s files, %s directories, %s true copies, names %.1f bytes on average '
          '(measured in %.0f s)' % (meta['name'], f"{n:,}", f"{meta['dirs']:,}",
                                     f"{meta['copies']:,}", meta['avg_name'], seconds))
    fw, fm, _ = res['find']
    print('  %-11s %10s %10s %10s %10s %8s' % ('tool', 'wall s', 'peak MiB', 'wall/find', 'mem/find',
                                             'threads'))
    for tool, (wall, kib, threads) in res.items():
        print('  %-11s %10.4f %10.1f %10.2f %10.2f %8d' % (tool, wall, kib / 1024, wall / fw, kib / fm,
                                                         threads))
    kw, km, _ = res['kesp']
    per = {'us': kw / n * 1e6, 'bytes': (km - empty_kib) * 1024 / n, 'to_find': kw / fw}
    per['beyond'] = per['bytes'] - (meta['avg_name'] + 1)
    print('  kesp: %.3f us a file; %.1f bytes of peak memory a file, %.1f per file beyond its '
          'name (%.1f MiB on an empty directory)' % (per['us'], per['bytes'], per['beyond'],
                                                     empty_kib / 1024))
    if 'kesp-serial' in res:
        sw, sm, _ = res['kesp-serial']
        per['serial_us'] = sw / n * 1e6
        print('  kesp-serial: %.3f us a file, %.1f bytes of peak memory a file; kesp/kesp-serial '
              'wall %.2f; output the same bytes as kesp\'s unless reported above'
              % (per['serial_us'], (sm - empty_kib) * 1024 / n, kw / sw))
    if 'fdfind' in res:
        print('  kesp/fdfind wall %.2f' % (kw / res['fdfind'][0]))
    return per


def report_cold(cold, runs):
    print('  cold cache, best of %d runs, caches dropped before each: %s'
          % (runs, ', '.join('%s %.3f s' % (t, w) for t, w in cold.items())))


def ratio(a, b):
    return '%.2f' % (a / b)


def summary(rows, per, cold_rows, cores, cold_runs, cold_note):
    print('\nAll done in %.0f s.' % (time.perf_counter() - T0))
    print('\nSummary (%d cores; best wall time, peak RSS; the peers read contents, kesp does not):\n'
          % cores)
    peers = [p for p in PEER_CMDS if any(p in r for _, r in rows)]
    serial = any('kesp-serial' in r for _, r in rows)
    fd = any('fdfind' in r for _, r in rows)
    head = ['tree', 'files', 'kesp s']
    head += ['serial s', 'kesp/serial'] if serial else []
    head += ['find s', 'kesp/find']
    head += ['fdfind s', 'kesp/fdfind'] if fd else []
    head += ['kesp MiB', 'find MiB', 'kesp us/file', 'kesp B/file', 'kesp B/file beyond name']
    head += [p + ' s' for p in peers]
    print('| ' + ' | '.join(head) + ' |')
    print('|' + '---|' * len(head))
    for meta, r in rows:
        p = per[meta['name']]
        kw = r['kesp'][0]
        cells = [meta['name'], f"{meta['files']:,}", '%.3f' % kw]
        if serial:
            cells += (['%.3f' % r['kesp-serial'][0], ratio(kw, r['kesp-serial'][0])]
                      if 'kesp-serial' in r else ['-', '-'])
        cells += ['%.3f' % r['find'][0], ratio(kw, r['find'][0])]
        if fd:
            cells += ['%.3f' % r['fdfind'][0], ratio(kw, r['fdfind'][0])] if 'fdfind' in r else ['-', '-']
        cells += ['%.1f' % (r['kesp'][1] / 1024), '%.1f' % (r['find'][1] / 1024), '%.2f' % p['us'],
                  '%.0f' % p['bytes'], '%.0f' % p['beyond']]
        cells += ['%.3f' % r[q][0] if q in r else '-' for q in peers]
        print('| ' + ' | '.join(cells) + ' |')
    if 'files-1000000' in per and 'files-100000' in per:
        a, b = per['files-1000000'], per['files-100000']
        line = 'Time a file, 1,000,000 against 100,000 files: kesp %.2f' % (a['us'] / b['us'])
        if 'serial_us' in a and 'serial_us' in b:
            line += ', kesp-serial %.2f' % (a['serial_us'] / b['serial_us'])
        print('\n' + line + '.')
    if cold_rows:
        print('\nCold cache (%d cores; sync and echo 3 > %s before each run, best of %d; '
              '"fdfind -S" is fdfind -u -t f -S -100m, which stats every file):\n'
              % (cores, DROP, cold_runs))
        tools = [t for t in ('kesp', 'kesp-serial', 'find', 'fdfind -S')
                 if any(t in c for _, c in cold_rows)]
        head = ['tree', 'files'] + [t + ' s' for t in tools]
        head += ['kesp/' + t for t in tools if t != 'kesp']
        print('| ' + ' | '.join(head) + ' |')
        print('|' + '---|' * len(head))
        for meta, c in cold_rows:
            cells = [meta['name'], f"{meta['files']:,}"]
            cells += ['%.3f' % c[t] if t in c else '-' for t in tools]
            cells += [ratio(c['kesp'], c[t]) if t in c else '-' for t in tools if t != 'kesp']
            print('| ' + ' | '.join(cells) + ' |')
    elif cold_note:
        print('\nNo cold-cache figures: %s.' % cold_note)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--kesp', default=os.path.join(ROOT, 'build', 'kesp'))
    ap.add_argument('--serial', help='the one-thread build (default: kesp-serial beside --kesp)')
    ap.add_argument('--sizes', default='10000,100000,1000000')
    ap.add_argument('--cores', type=int, help='run every measured command on the first N CPUs '
                    'of the affinity mask')
    ap.add_argument('--peers', help='the optional peers to run, of %s (default all; "none")'
                    % ','.join(OPTIONAL))
    ap.add_argument('--runs', type=int, help='measured runs a tool (default 3, 2 from 1M files)')
    ap.add_argument('--cold-runs', type=int, default=2,
                    help='cold-cache runs a tool on files-100000 and files-1000000 (0: none)')
    ap.add_argument('--real', help='the real trees, walked together as they stand: PATH,PATH '
                    '(default /usr,/root, those that exist; "none" for no real-tree row)')
    ap.add_argument('--workdir', default='/var/tmp/kesp-bench')
    ap.add_argument('--keep', action='store_true', help='keep the scratch folder')
    ap.add_argument('--quick', action='store_true', help='files-10000 only, no installs')
    ap.add_argument('--clean', action='store_true', help='remove the trees (and kept scratch) and stop')
    opts = ap.parse_args()
    os.makedirs(opts.workdir, exist_ok=True)
    sizes = [10000] if opts.quick else [int(s) for s in opts.sizes.split(',')]
    plans = tree_plans(sizes)[:1] if opts.quick else tree_plans(sizes)
    if opts.clean:
        for name in os.listdir(opts.workdir):
            if re.fullmatch(r'(files|samename|distinct|media)-\d+(\.json)?|scratch-.*', name):
                path = os.path.join(opts.workdir, name)
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
                print('removed', path)
        return
    if min(sizes) < 1000:
        sys.exit('--sizes: each tree needs at least 1000 files')
    real = realtree.paths_from(opts.real, opts.quick)
    if opts.peers is None:
        chosen = list(OPTIONAL)
    else:
        chosen = [] if opts.peers in ('', 'none') else opts.peers.split(',')
        if set(chosen) - set(OPTIONAL):
            sys.exit('--peers: %s is none of %s' % (','.join(sorted(set(chosen) - set(OPTIONAL))),
                                                     ','.join(OPTIONAL)))
    mask = sorted(os.sched_getaffinity(0))
    if opts.cores is not None:
        if not 1 <= opts.cores <= len(mask):
            sys.exit('--cores: between 1 and %d, the CPUs of the affinity mask (%s)'
                     % (len(mask), cpus(mask)))
        scalerun.PIN = set(mask[:opts.cores])
    cores = len(scalerun.PIN or mask)
    serial_path = opts.serial or os.path.join(os.path.dirname(os.path.abspath(opts.kesp)), 'kesp-serial')
    if opts.serial and not os.path.isfile(opts.serial):
        sys.exit('--serial: no file %s' % opts.serial)
    check_space(opts.workdir, plans)
    become_subreaper()

    print('host-scale: %d cores (%s); %d CPUs online (get_nprocs(), whatever the mask)'
          % (cores, 'CPUs %s, the first %d of the affinity mask %s' % (cpus(scalerun.PIN), cores, cpus(mask))
             if scalerun.PIN else 'the affinity mask: CPUs %s' % cpus(mask), os.cpu_count()))
    print('kesp: %s' % os.path.abspath(opts.kesp))
    if os.path.isfile(serial_path):
        print('kesp-serial: %s%s' % (os.path.abspath(serial_path),
                                     ' (the same file as kesp)' if os.path.samefile(serial_path, opts.kesp)
                                     else ''))
    else:
        print('kesp-serial: skipped, no file %s (the one-thread build; give it with --serial)'
              % serial_path)
        serial_path = None

    print('real trees: %s' % (' '.join(real) if real else 'none'))
    cold_sizes = [n for n in sizes if n in COLD_SIZES]
    cold_trees = ['files-%d' % n for n in cold_sizes] + (['the real trees'] if real else [])
    cold_note = None
    if opts.cold_runs <= 0:
        cold_note = 'not asked for (--cold-runs 0)'
    elif not cold_trees:
        cold_note = ('taken on files-100000, files-1000000 and the real trees only, and none is '
                     'in this run')
    else:
        cold_note = cold_allowed()
        if cold_note:
            cold_note = 'the caches cannot be dropped: ' + cold_note
    if cold_note:
        print('cold cache: no figures: %s' % cold_note)
    else:
        print('cold cache: %s, %d runs a tool, caches dropped before each'
              % (', '.join(cold_trees), opts.cold_runs))

    scratch = tempfile.mkdtemp(prefix='scratch-', dir=opts.workdir)
    os.mkdir(os.path.join(scratch, 'cwd'))
    kesp = os.path.join(scratch, 'kesp')
    shutil.copy2(opts.kesp, kesp)     # the build may change while this runs
    serial = None
    if serial_path:
        serial = os.path.join(scratch, 'kesp-serial')
        shutil.copy2(serial_path, serial)
    empty = os.path.join(scratch, 'empty')
    os.mkdir(empty)
    empty_kib = max(run([kesp, empty], os.devnull, scratch)[1] for _ in range(3))

    wanted = {'media-2000': list(PEER_CMDS)}
    wanted.update({'files-%d' % n: PEERS_FOR.get(n, []) for n in sizes})
    if opts.quick:
        wanted['files-10000'] = list(PEER_CMDS)
    for name, _, _, _ in plans:
        wanted[name] = ['fdfind'] + wanted.get(name, [])
    wanted = {name: [p for p in peers if p in chosen] for name, peers in wanted.items()}
    skip = {}
    real_fd = ['fdfind'] if real else []      # the real row always has fdfind -S
    for tool in sorted({p for s in plans for p in wanted.get(s[0], [])} | set(real_fd)):
        why = peer_ready(tool, install=not opts.quick)
        if why:
            skip[tool] = why
            print('skipping %s: %s' % (tool, why))
    print('jdupes, rmlint and fdupes compare file contents (they read every candidate file); '
          'kesp compares names, sizes and times and reads no contents.')

    rows, per, cold_rows, mismatches = [], {}, [], []
    for name, gen, _, _ in plans:
        top, meta = ensure_tree(opts.workdir, name, gen)
        tools = [('find', FIND), ('kesp', [kesp, TREE])]
        tools += [('kesp-serial', [serial, TREE])] if serial else []
        tools += [(p, FD if p == 'fdfind' else PEER_CMDS[p])
                  for p in wanted.get(name, []) if p not in skip]
        runs = opts.runs or (2 if meta['files'] >= 1000000 else 3)
        start = time.perf_counter()
        res = measure(tools, top, meta, runs, scratch, mismatches)
        per[name] = report(meta, res, empty_kib, time.perf_counter() - start)
        rows.append((meta, res))
        if not cold_note and name in ('files-%d' % n for n in cold_sizes):
            cold_tools = [('kesp', [kesp, TREE])]
            cold_tools += [('kesp-serial', [serial, TREE])] if serial else []
            cold_tools += [('find', FIND)]
            cold_tools += [('fdfind -S', FD_STAT)] if 'fdfind' in chosen and 'fdfind' not in skip else []
            cold = measure_cold(cold_tools, [top], opts.cold_runs, scratch)
            if isinstance(cold, str):
                cold_note = 'the caches could not be dropped: ' + cold
                print('  cold cache: no figures: %s' % cold_note)
            else:
                report_cold(cold, opts.cold_runs)
                cold_rows.append((meta, cold))
    real_row = None
    if real:
        tools = [('kesp', [kesp, TREE])] + ([('kesp-serial', [serial, TREE])] if serial else [])
        tools += [('find', FIND)] + ([('fdfind -S', FD_STAT)] if 'fdfind' not in skip else [])
        real_row = realtree.row(sys.modules[__name__], real, tools, opts.runs or 3, opts.cold_runs,
                                cold_note, scratch, mismatches)
    print()
    for a, b in (('files-1000000', 'files-100000'), ('samename-100000', 'files-100000'),
                 ('samename-100000', 'distinct-100000')):
        if a in per and b in per:
            print('%s / %s: kesp time a file %.2f, kesp/find wall ratio %.2f'
                  % (a, b, per[a]['us'] / per[b]['us'], per[a]['to_find'] / per[b]['to_find']))
    if 'distinct-100000' in per:
        print('(samename and distinct have the same layout, one file a directory, and differ '
              'only in the names colliding)')
    summary(rows, per, cold_rows, cores, opts.cold_runs, cold_note)
    if real_row:
        realtree.table(real, *real_row, cores, opts.runs or 3, opts.cold_runs)
    if not serial:
        print('\nNo kesp-serial column: %s is missing.' % (opts.serial or os.path.join(
            os.path.dirname(os.path.abspath(opts.kesp)), 'kesp-serial')))
    if opts.keep or mismatches:
        print('\nscratch kept:', scratch)
    else:
        shutil.rmtree(scratch)
    if mismatches:
        print('\n*** kesp-serial and kesp wrote different scripts on %d tree(s): ***' % len(mismatches))
        for m in mismatches:
            print('  ' + m)
        sys.exit(1)


if __name__ == '__main__':
    main()
