#!/usr/bin/env python3
"""How kesp's time and memory grow with the number of files, beside its
one-thread build, find, fd and three duplicate finders that compare
contents (jdupes, rmlint, fdupes).

    python3 bench/host-scale.py [--kesp build/kesp] [--serial build/kesp-serial]
                                [--sizes 10000,100000,1000000] [--cores N[,M...]]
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
time: what kesp needs of a file) and fdfind. find and fd are told to pass
by what kesp passes by, names beginning with ".":

    find TREE -name '.*' -prune -o -type f -printf '%f %s %T@\n'
    fdfind -I -t f -S +0b . TREE

(fd skips hidden names by default; -I reads no ignore files, which would
hide more; the size filter, which every file passes, makes it stat each
file as kesp and find -printf do). kesp also passes by read-only files,
links, devices and names a script cannot carry, which it still meets and
looks at. On the files trees the content-comparing peers too (jdupes,
rmlint and fdupes on files-100000, jdupes on files-1000000; all of them
on media-2000); --peers narrows the optional peers (fdfind and those
three; "none" for none).

Each tool runs once unmeasured, then R times (3; 2 on a tree of 1,000,000
files or more); the best wall time and the largest peak RSS are shown.
Every run's standard output goes to a file (on /dev/shm where it can), so
that every script of kesp and kesp-serial, measured or not, warm or cold,
is compared byte for byte with kesp's first on that tree; on a difference
kesp and the tool run once more, as a live tree may have changed, and a
second difference is reported and makes the exit status 1. The unmeasured
runs' outputs are checked too: kesp's against the tree's true copies, the
peers' counts.

Each row gives the files each tool counted: find's and fd's the lines
they printed, kesp's from a walk in Python that applies its rule (regular
files with no name beginning with "." on their path; kesp's script lists
only copies). Counts more than 1% apart are marked "counts differ".

Cold cache, where /proc/sys/vm/drop_caches can be written (root): on
files-100000, files-1000000, samename-100000, distinct-100000 (one file a
directory) and the real trees, kesp, kesp-serial, find and fdfind each run
C times (2), in turn, after sync and "echo 3 > drop_caches"; the best is
shown.

The real trees (bench/realtree.py): the machine's own /usr and /root (those
that exist; --real names others, "none" leaves the row out), walked as they
stand, all in one run of each tool, warm and, as root, cold; fdfind runs
there whatever --peers says. It prints the files, directories and other
entries of the whole trees, the files kesp walks, kesp's own count of
what it passed by and the ratios to find and fd. find's and fd's status is
not checked there (entries they cannot read).

--cores N runs every measured command on the first N CPUs of this process's
affinity mask; --cores N,M,... runs everything once for each count. The
header also prints the online CPU count, what a thread pool sized from
get_nprocs() or /sys/devices/system/cpu/online would take whatever the
mask, and each tool's table shows the most threads it was seen running.
The closing table holds every tree, core count and cache state: kesp,
kesp-serial, find and fd, kesp/find, kesp/fd and the files each counted.

--quick walks only files-10000, with the peers that are already installed,
and no real trees unless --real names them.
--keep keeps the scratch folder and the output folder (kesp's last script);
--clean removes the trees (and kept scratch folders).
Linux only: the peers come from apt-get, peak memory from wait4.
"""

import argparse
import os
import re
import shlex
import shutil
import sys
import tempfile
import time

import realtree
import scalerun
from scalereport import closing, cpus, report, report_cold, summary
from scalerun import (DROP, ENV, FD, FIND, OPTIONAL, PEER_CMDS, PEERS_FOR, TREE, Scripts,
                      become_subreaper, check_fd, check_kesp, check_peer, cold_allowed,
                      measure, measure_cold, peer_ready, run)
from scaletrees import (MIB, MTIME0, SEED, check_space, ensure_tree, gen_media, tree_plans,
                        walk_facts, write_file)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# trees also timed with the caches dropped, beside the real trees
COLD_TREES = ('files-100000', 'files-1000000', 'samename-100000', 'distinct-100000')
T0 = time.perf_counter()

def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--kesp', default=os.path.join(ROOT, 'build', 'kesp'))
    ap.add_argument('--serial', help='the one-thread build (default: kesp-serial beside --kesp)')
    ap.add_argument('--sizes', default='10000,100000,1000000')
    ap.add_argument('--cores', help='run every measured command on the first N CPUs of the '
                    'affinity mask; N,M,... runs everything once for each')
    ap.add_argument('--peers', help='the optional peers to run, of %s (default all; "none")'
                    % ','.join(OPTIONAL))
    ap.add_argument('--runs', type=int, help='measured runs a tool (default 3, 2 from 1M files)')
    ap.add_argument('--cold-runs', type=int, default=2,
                    help='cold-cache runs a tool on the trees timed cold (0: none)')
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
    passes = [None]             # the CPUs of each pass; None for the whole mask
    if opts.cores is not None:
        try:
            counts = [int(n) for n in opts.cores.split(',')]
        except ValueError:
            sys.exit('--cores: N or N,M,...')
        if not all(1 <= n <= len(mask) for n in counts):
            sys.exit('--cores: between 1 and %d, the CPUs of the affinity mask (%s)'
                     % (len(mask), cpus(mask)))
        passes = [set(mask[:n]) for n in counts]
    serial_path = opts.serial or os.path.join(os.path.dirname(os.path.abspath(opts.kesp)), 'kesp-serial')
    if opts.serial and not os.path.isfile(opts.serial):
        sys.exit('--serial: no file %s' % opts.serial)
    check_space(opts.workdir, plans)
    become_subreaper()

    print('host-scale: %s; affinity mask CPUs %s; %d CPUs online (get_nprocs(), whatever the mask)'
          % (', then '.join('%d cores (CPUs %s)' % (len(p or mask), cpus(p or mask)) for p in passes),
             cpus(mask), os.cpu_count()))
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
    cold_trees = [p[0] for p in plans if p[0] in COLD_TREES] + (['the real trees'] if real else [])
    cold_note = None
    if opts.cold_runs <= 0:
        cold_note = 'not asked for (--cold-runs 0)'
    elif not cold_trees:
        cold_note = ('taken on %s and the real trees only, and none is in this run'
                     % ', '.join(COLD_TREES))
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
    outs = out_folder(scratch)
    print('standard output of every run: a file in %s' % outs)
    kesp = os.path.join(scratch, 'kesp')
    shutil.copy2(opts.kesp, kesp)     # the build may change while this runs
    serial = None
    if serial_path:
        serial = os.path.join(scratch, 'kesp-serial')
        shutil.copy2(serial_path, serial)
    empty = os.path.join(scratch, 'empty')
    os.mkdir(empty)

    wanted = {'media-2000': list(PEER_CMDS)}
    wanted.update({'files-%d' % n: PEERS_FOR.get(n, []) for n in sizes})
    if opts.quick:
        wanted['files-10000'] = list(PEER_CMDS)
    for name, _, _, _ in plans:
        wanted[name] = ['fdfind'] + wanted.get(name, [])
    wanted = {name: [p for p in peers if p in chosen] for name, peers in wanted.items()}
    skip = {}
    real_fd = ['fdfind'] if real else []      # the real row always has fdfind
    for tool in sorted({p for s in plans for p in wanted.get(s[0], [])} | set(real_fd)):
        why = peer_ready(tool, install=not opts.quick)
        if why:
            skip[tool] = why
            print('skipping %s: %s' % (tool, why))
    print('find runs as: %s' % shlex.join(FIND).replace('\n', '\\n'))
    print('fd runs as:   %s' % shlex.join(FD))
    print('jdupes, rmlint and fdupes compare file contents (they read every candidate file); '
          'kesp compares names, sizes and times and reads no contents.')
    trees = []
    for name, gen, _, _ in plans:
        top, meta = ensure_tree(opts.workdir, name, gen)
        trees.append((top, meta, walk_facts([top])['shown']))

    closing_rows, mismatches = [], []
    for cpu_set in passes:
        scalerun.PIN = cpu_set
        cores = len(cpu_set or mask)
        print('\n=== %d cores (CPUs %s); load average %s' % (cores, cpus(cpu_set or mask), load()))
        empty_kib = {tool: max(run([path, empty], os.devnull, scratch)[1] for _ in range(3))
                     for tool, path in (('kesp', kesp), ('kesp-serial', serial)) if path}
        rows, per = [], {}
        for top, meta, kesp_files in trees:
            name = meta['name']
            tools = [('kesp', [kesp, TREE])]
            tools += [('kesp-serial', [serial, TREE])] if serial else []
            tools += [('find', FIND)]
            tools += [(p, FD if p == 'fdfind' else PEER_CMDS[p])
                      for p in wanted.get(name, []) if p not in skip]
            runs = opts.runs or (2 if meta['files'] >= 1000000 else 3)
            label = '%s, %d cores' % (name, cores)
            scripts = Scripts([kesp, top], outs, scratch, label, mismatches)
            start = time.perf_counter()
            res = measure(tools, [top], runs, scratch, outs, scripts,
                          check=lambda tool, out, meta=meta: check_tool(tool, out, meta))
            per[name] = report(meta, res, empty_kib, time.perf_counter() - start, kesp_files)
            rows.append((meta, res))
            closing_rows.append({'tree': name, 'cores': cores, 'cache': 'warm', 'res': res,
                                 'kesp_files': kesp_files})
            if not cold_note and name in COLD_TREES:
                cold_tools = [t for t in tools if t[0] in ('kesp', 'kesp-serial', 'find', 'fdfind')]
                cold = measure_cold(cold_tools, [top], opts.cold_runs, scratch, outs, scripts)
                if isinstance(cold, str):
                    cold_note = 'the caches could not be dropped: ' + cold
                    print('  cold cache: no figures: %s' % cold_note)
                else:
                    report_cold(cold, opts.cold_runs)
                    closing_rows.append({'tree': name, 'cores': cores, 'cache': 'cold', 'res': cold,
                                         'kesp_files': kesp_files})
            print('  kesp\'s and kesp-serial\'s scripts compared %d times, %d of them run again'
                  % (scripts.compared, scripts.reruns))
        if real:
            tools = [('kesp', [kesp, TREE])] + ([('kesp-serial', [serial, TREE])] if serial else [])
            tools += [('find', FIND)] + ([('fdfind', FD)] if 'fdfind' not in skip else [])
            facts, warm, cold = realtree.row(real, tools, opts.runs or 3, opts.cold_runs, cold_note,
                                             scratch, outs, 'real trees, %d cores' % cores,
                                             mismatches)
            for cache, res in (('warm', warm), ('cold', cold)):
                if res:
                    closing_rows.append({'tree': ' '.join(real), 'cores': cores, 'cache': cache,
                                         'res': res, 'kesp_files': facts['shown']})
        print()
        for a, b in (('files-1000000', 'files-100000'), ('samename-100000', 'files-100000'),
                     ('samename-100000', 'distinct-100000')):
            if a in per and b in per:
                print('%s / %s: kesp time a file %.2f, kesp/find wall ratio %.2f'
                      % (a, b, per[a]['us'] / per[b]['us'], per[a]['to_find'] / per[b]['to_find']))
        if 'distinct-100000' in per:
            print('(samename and distinct have the same layout, one file a directory, and differ '
                  'only in the names colliding)')
        if rows:
            summary(rows, per, cores)

    print('\nAll done in %.0f s; load average %s.' % (time.perf_counter() - T0, load()))
    closing(closing_rows, 'warm: best of %s runs%s' % (
        opts.runs or '3 (2 from 1,000,000 files)',
        '; cold: best of %d, sync and echo 3 > %s before each run' % (opts.cold_runs, DROP)
        if not cold_note else '; no cold figures: ' + cold_note))
    if not serial:
        print('\nNo kesp-serial column: %s is missing.' % (opts.serial or os.path.join(
            os.path.dirname(os.path.abspath(opts.kesp)), 'kesp-serial')))
    if opts.keep or mismatches:
        print('\nscratch kept: %s (outputs: %s)' % (scratch, outs))
    else:
        shutil.rmtree(scratch)
        shutil.rmtree(outs, ignore_errors=True)
    if mismatches:
        print('\n*** %d script(s) of kesp or kesp-serial unlike kesp\'s first, twice: ***'
              % len(mismatches))
        for m in mismatches:
            print('  ' + m)
        sys.exit(1)


def check_tool(tool, out, meta):
    """The checks of the first run's output on a generated tree."""
    if tool == 'kesp':
        check_kesp(out, meta)
    elif tool == 'fdfind':
        check_fd(out, meta)
    elif tool in PEER_CMDS:
        check_peer(tool, out, meta)


def load():
    """The load averages over 1, 5 and 15 minutes: other work on the machine
    while the figures were taken."""
    try:
        with open('/proc/loadavg') as f:
            return ' '.join(f.read().split()[:3])
    except OSError:
        return 'unknown'


def out_folder(scratch):
    """Where the runs' standard output goes: tmpfs where there is one, so
    that writing it costs no disk and leaves no writeback for later runs."""
    shm = '/dev/shm'
    if os.path.isdir(shm) and os.access(shm, os.W_OK):
        return tempfile.mkdtemp(prefix='kesp-bench-out-', dir=shm)
    path = os.path.join(scratch, 'out')
    os.mkdir(path)
    return path


if __name__ == '__main__':
    main()
