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
import ctypes
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

import realtree

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GEN_VERSION = 2          # bump when the trees change, so old ones are remade
SEED = 20240611
MTIME0 = 1420070400      # 2015-01-01 00:00:00 UTC, an even second
ENV = dict(os.environ, TZ='UTC', LC_ALL='C', DEBIAN_FRONTEND='noninteractive')

PREFIXES = ['IMG_', 'DSC', 'report-', 'notes ', 'invoice_', 'track', 'scan-', 'data']
EXTS = ['.jpg', '.txt', '.pdf', '.mp3', '.csv', '.png', '.docx', '.log']
COMMON = ['package.json', 'index.html', 'README.md', 'Makefile', 'LICENSE', 'main.c',
          'config.yml', 'index.js', 'style.css', 'setup.py', 'Thumbs.db', 'desktop.ini']
FILL = b''.join(b'line %d of some ordinary text\n' % i for i in range(200))
TREE = '{tree}'          # where the tree's path goes in a command
FIND = ['find', TREE, '-type', 'f', '-printf', '%f %s %T@\n']
PEER_CMDS = {
    'jdupes': ['jdupes', '-r', '-q', TREE],
    'rmlint': ['rmlint', '-T', 'df', '-o', 'fdupes:stdout', TREE],   # no rmlint.sh/json
    'fdupes': ['fdupes', '-r', '-q', TREE],
}
PEERS_FOR = {100000: ['jdupes', 'rmlint', 'fdupes'], 1000000: ['jdupes']}
FD = ['fdfind', '-u', '-t', 'f', '.', TREE]                  # names only
FD_STAT = ['fdfind', '-u', '-t', 'f', '-S', '-100m', '.', TREE]   # a size filter: stats every file
PACKAGE = {'fdfind': 'fd-find'}      # Debian package of a command, where the names differ
OPTIONAL = list(PEER_CMDS) + ['fdfind']
COLD_SIZES = (100000, 1000000)       # files trees also timed with the cache dropped
DROP = '/proc/sys/vm/drop_caches'
MIB = 1 << 20
T0 = time.perf_counter()


# --- trees ---------------------------------------------------------------

def mix(i):
    """A fixed scramble of i, for sizes and name parts."""
    return (i * 2654435761) & 0xffffffff


def write_file(dfd, name, data, mtime):
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=dfd)
    os.write(fd, data)
    os.close(fd)
    os.utime(name, (mtime, mtime), dir_fd=dfd)


def small_file(tag, i, size_base, size_span):
    """The unique contents of slot i: its index as text, then filler."""
    size = size_base + mix(i) % size_span
    return (b'%s %d\n' % (tag, i) + FILL)[:size]


def gen_files(top, n):
    """n files, 100 to a leaf directory t###/u#/v#. Slot 10g+9 (g < n//10)
    is a copy of an original half the tree away; slots 3, 23, ..., 83 of a
    directory carry common names, which never get copies."""
    groups = n // 10
    digits = [0, 1, 2, 4, 5, 6, 7, 8]        # never slot digit 3 (common names)
    name_bytes = copies = dirs = 0
    for k in range((n + 99) // 100):
        path = os.path.join(top, 't%03d' % (k // 100), 'u%d' % (k // 10 % 10), 'v%d' % (k % 10))
        os.makedirs(path)
        dirs += 1
        dfd = os.open(path, os.O_RDONLY)
        for i in range(k * 100, min(n, k * 100 + 100)):
            src = i
            if i % 10 == 9 and i // 10 < groups:
                g = i // 10
                src = (g + groups // 2) % groups * 10 + digits[g % 8]
                copies += 1
            p = src % 100
            if p % 20 == 3:
                name = COMMON[(p // 20 + src // 100) % len(COMMON)]
            else:
                h = mix(src)
                name = '%s%07d%s' % (PREFIXES[h % 8], src, EXTS[(h >> 8) % 8])
            write_file(dfd, name, small_file(b'file', src, 32, 3000), MTIME0 + 2 * src)
            name_bytes += len(name)
        os.close(dfd)
    dirs += sum(1 + len(os.listdir(os.path.join(top, t))) for t in os.listdir(top))   # t### and u#
    return {'files': n, 'copies': copies, 'dirs': dirs, 'avg_name': name_bytes / n}


def gen_onedir(top, same_name, n=100000):
    """n files, one to a directory d###/s##, all named package.json or each
    named apart; sizes spread over 4,000 values and every mtime distinct, so
    no two are duplicates."""
    name_bytes = 0
    for i in range(n):
        path = os.path.join(top, 'd%03d' % (i // 100), 's%02d' % (i % 100))
        os.makedirs(path)
        name = 'package.json' if same_name else 'package-%06d.json' % i
        write_file(None, os.path.join(path, name),
                   small_file(b'{"onedir": ', i, 64, 4000), MTIME0 + 2 * i)
        name_bytes += len(name)
    return {'files': n, 'copies': 0, 'dirs': n + n // 100, 'avg_name': name_bytes / n}


def gen_media(top, n=1000):
    """n pseudo-random 1 MiB photos under camera/, each copied (same name,
    bytes and mtime) under backup/."""
    rng = random.Random(SEED)
    for i in range(n):
        data = rng.randbytes(MIB)
        for side in ('camera', 'backup'):
            path = os.path.join(top, side, 'd%02d' % (i // 100))
            os.makedirs(path, exist_ok=True)
            write_file(None, os.path.join(path, 'IMG_%05d.JPG' % i), data, MTIME0 + 2 * i)
    return {'files': 2 * n, 'copies': n, 'dirs': 2 + 2 * ((n + 99) // 100),
            'avg_name': len('IMG_00000.JPG')}


def tree_plans(sizes):
    """(name, generator, disk bytes it needs, inodes it needs) of each tree."""
    plans = [('files-%d' % n, lambda top, n=n: gen_files(top, n), n * 4096 * 1.05, n * 1.02)
             for n in sizes]
    for name, same in (('samename-100000', True), ('distinct-100000', False)):
        plans.append((name, lambda top, same=same: gen_onedir(top, same), 100000 * 2 * 4096, 202000))
    plans.append(('media-2000', gen_media, 2000 * (MIB + 4096), 2100))
    return plans


def ensure_tree(workdir, name, gen):
    """The tree's path and facts, made now unless its marker matches."""
    top = os.path.join(workdir, name)
    marker = top + '.json'
    want = {'version': GEN_VERSION, 'seed': SEED, 'name': name}
    try:
        with open(marker) as f:
            meta = json.load(f)
        if {k: meta.get(k) for k in want} == want and os.path.isdir(top):
            print('%s: reused (made in %.1f s)' % (name, meta['seconds']))
            return top, meta
    except (OSError, ValueError):
        pass
    if os.path.exists(top):
        shutil.rmtree(top)
    print('%s: generating ...' % name, end=' ', flush=True)
    start = time.perf_counter()
    os.makedirs(top)
    meta = dict(want, **gen(top))
    meta['seconds'] = time.perf_counter() - start
    with open(marker, 'w') as f:
        json.dump(meta, f)
    print('%.1f s' % meta['seconds'])
    return top, meta


def check_space(workdir, plans):
    missing = [s for s in plans if not os.path.exists(os.path.join(workdir, s[0] + '.json'))]
    need = sum(s[2] for s in missing) + (1 << 30)
    inodes = sum(s[3] for s in missing)
    free = shutil.disk_usage(workdir).free
    st = os.statvfs(workdir)
    if free < need or (st.f_files and st.f_favail < inodes):
        sys.exit('not enough room in %s for %s: need %.1f GiB and %d inodes, have %.1f GiB '
                 'and %d inodes (use --workdir or fewer --sizes)'
                 % (workdir, ', '.join(s[0] for s in missing), need / (1 << 30), inodes,
                    free / (1 << 30), st.f_favail))


# --- running the tools ---------------------------------------------------

def become_subreaper():
    """A child's ru_maxrss also counts the memory of the process it was
    forked from, so each tool is started by a small sh that leaves it
    orphaned to us; as subreaper we reap it and get its own peak."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(36, 1, 0, 0, 0) != 0:     # PR_SET_CHILD_SUBREAPER
        sys.exit('prctl(PR_SET_CHILD_SUBREAPER) failed: this benchmark needs Linux')


PIN = None      # the CPUs of --cores, or None for this process's whole mask


def pin():
    """preexec_fn of every measured command: the --cores CPUs only (its
    children, and the tool's threads, inherit the mask)."""
    if PIN is not None:
        os.sched_setaffinity(0, PIN)


def expand(cmd, paths):
    """cmd with the tree's place taken by the paths."""
    return [x for a in cmd for x in (paths if a == TREE else [a])]


def check_status(cmd, code, cwd, err, any_status=False):
    if (code != 0 and not any_status) or os.listdir(cwd):
        with open(err, 'rb') as f:
            sys.exit('%s: status %d, left in cwd %s, stderr:\n%s'
                     % (' '.join(cmd), code, os.listdir(cwd), f.read()[-2000:].decode(errors='replace')))


def run(cmd, out, scratch, any_status=False):
    """(wall seconds, peak KiB) of one run of cmd, stdout to the path out;
    stops the benchmark if it fails (unless any_status) or leaves files in
    its cwd."""
    cwd = os.path.join(scratch, 'cwd')
    err = os.path.join(scratch, 'stderr')
    with open(out, 'wb') as fo, open(err, 'wb') as fe:
        start = time.perf_counter()
        sh = subprocess.Popen(['/bin/sh', '-c', '"$@" & exit 0', 'sh'] + cmd, stdin=subprocess.DEVNULL,
                              stdout=fo, stderr=fe, cwd=cwd, env=ENV, preexec_fn=pin)
        reaped = {}
        while len(reaped) < 2:
            pid, status, usage = os.wait4(-1, 0)
            reaped[pid] = (os.waitstatus_to_exitcode(status), usage.ru_maxrss)
        wall = time.perf_counter() - start
    sh.returncode = reaped.pop(sh.pid)[0]
    (code, peak), = reaped.values()
    check_status(cmd, code, cwd, err, any_status)
    return wall, peak


def run_watched(cmd, out, scratch, any_status=False):
    """The most threads seen in one unmeasured run of cmd (stdout to out),
    its /proc task list read every millisecond: how many threads a tool
    starts on the cores it was given."""
    cwd = os.path.join(scratch, 'cwd')
    err = os.path.join(scratch, 'stderr')
    most = 0
    with open(out, 'wb') as fo, open(err, 'wb') as fe:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=fo, stderr=fe, cwd=cwd,
                                env=ENV, preexec_fn=pin)
        tasks = '/proc/%d/task' % proc.pid
        while proc.poll() is None:
            try:
                most = max(most, len(os.listdir(tasks)))
            except OSError:
                pass
            time.sleep(0.001)
    check_status(cmd, proc.returncode, cwd, err, any_status)
    return most


def drop_caches():
    """None once the page, dentry and inode caches are dropped (after a
    sync), else why they could not be."""
    os.sync()
    try:
        with open(DROP, 'w') as f:
            f.write('3\n')
    except OSError as e:
        return '%s: %s' % (DROP, e.strerror or e)
    return None


def cold_allowed():
    """None when caches can be dropped, else why not (without dropping them)."""
    if not os.path.exists(DROP):
        return '%s does not exist (not Linux, or /proc not mounted)' % DROP
    if os.geteuid() != 0:
        return 'not root: %s can only be written by root' % DROP
    if not os.access(DROP, os.W_OK):
        return '%s is not writable here (read-only /proc/sys?)' % DROP
    return None


def check_kesp(out, meta):
    with open(out, encoding='latin-1') as f:
        text = f.read()
    dels = sum(1 for line in text.splitlines() if line.startswith('    del '))
    m = re.search(r'^rem File\(s\)\s+(\d+)\s+to\s+(\d+)', text, re.M)
    c = meta['copies']
    if dels != c or not m or (int(m.group(1)), int(m.group(2))) != (2 * c, c):
        sys.exit('kesp on %s: %d "    del " lines and summary %r; the tree has %d true copies, '
                 'each of a different original' % (meta['name'], dels, m and m.group(0), c))


def check_peer(tool, out, meta):
    """Each group of the fdupes-style output is a run of lines: the later
    copies are the lines beyond the first of each group."""
    with open(out, 'rb') as f:
        blocks = [b for b in re.split(rb'\n\s*\n', f.read()) if b.strip()]
    later = sum(len(b.strip().splitlines()) - 1 for b in blocks)
    if later != meta['copies']:
        sys.exit('%s on %s found %d later copies, the tree has %d: the tree is not what it '
                 'should be' % (tool, meta['name'], later, meta['copies']))


def peer_ready(tool, install):
    """None when the peer can run, else why it is skipped."""
    if shutil.which(tool):
        return None
    if not install:
        return 'not installed'
    sudo = [] if os.geteuid() == 0 else ['sudo', '-n'] if shutil.which('sudo') else None
    if sudo is None:
        return 'not installed; not root and no sudo'
    package = PACKAGE.get(tool, tool)
    print('installing %s (%s) ...' % (tool, package), flush=True)
    get = sudo + ['apt-get', 'install', '-y', '--no-install-recommends', package]
    res = subprocess.run(get, env=ENV, capture_output=True, text=True)
    if res.returncode != 0:
        subprocess.run(sudo + ['apt-get', 'update'], env=ENV, capture_output=True)
        res = subprocess.run(get, env=ENV, capture_output=True, text=True)
    if res.returncode != 0 or not shutil.which(tool):
        return 'apt-get install failed: ' + (res.stderr.strip().splitlines() or ['?'])[-1]
    return None


def check_fd(out, meta):
    with open(out, 'rb') as f:
        found = f.read().count(b'\n')
    if found != meta['files']:
        sys.exit('fdfind on %s listed %d files, the tree has %d' % (meta['name'], found, meta['files']))


def same_output(kesp_out, serial_out, name):
    """None when the two scripts are the same bytes, else what differs
    (their hashes and the first line that differs)."""
    with open(kesp_out, 'rb') as f:
        a = f.read()
    with open(serial_out, 'rb') as f:
        b = f.read()
    if a == b:
        return None
    la, lb = a.split(b'\n'), b.split(b'\n')
    line = next((i for i, (x, y) in enumerate(zip(la, lb)) if x != y), min(len(la), len(lb)))
    show = lambda lines: lines[line].decode('latin-1') if line < len(lines) else '(end)'
    return ('%s: kesp-serial wrote %d bytes (sha256 %s), kesp %d bytes (sha256 %s); first '
            'difference at line %d: kesp "%s", kesp-serial "%s"'
            % (name, len(b), hashlib.sha256(b).hexdigest()[:16], len(a),
               hashlib.sha256(a).hexdigest()[:16], line + 1, show(la), show(lb)))


def measure(tools, top, meta, runs, scratch, mismatches):
    """{tool: (best wall s, peak KiB, most threads seen)}, each tool warmed
    up and checked first; kesp-serial's output is compared with kesp's,
    which must come before it in tools."""
    results = {}
    for tool, cmd in tools:
        cmd = expand(cmd, [top])
        out = os.path.join(scratch, '%s.%s.out' % (meta['name'], tool))
        threads = run_watched(cmd, out, scratch)
        if tool == 'kesp':
            check_kesp(out, meta)
        elif tool == 'kesp-serial':
            diff = same_output(os.path.join(scratch, '%s.kesp.out' % meta['name']), out, meta['name'])
            if diff:
                print('\n*** OUTPUT MISMATCH *** %s\n' % diff, flush=True)
                mismatches.append(diff)
        elif tool == 'fdfind':
            check_fd(out, meta)
        elif tool in PEER_CMDS:
            check_peer(tool, out, meta)
        timed = [run(cmd, os.devnull, scratch) for _ in range(runs)]
        results[tool] = (min(t for t, _ in timed), max(p for _, p in timed), threads)
    return results


def measure_cold(tools, paths, runs, scratch, lax=()):
    """{tool: best wall s} of runs cold runs each on the paths, the caches
    dropped before every one; or the reason the caches could not be
    dropped. The tools in lax may end with any status."""
    walls = {tool: [] for tool, _ in tools}
    for _ in range(runs):
        for tool, cmd in tools:
            why = drop_caches()
            if why:
                return why
            walls[tool].append(run(expand(cmd, paths), os.devnull, scratch, tool in lax)[0])
    return {tool: min(w) for tool, w in walls.items()}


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
    global PIN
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
        PIN = set(mask[:opts.cores])
    cores = len(PIN or mask)
    serial_path = opts.serial or os.path.join(os.path.dirname(os.path.abspath(opts.kesp)), 'kesp-serial')
    if opts.serial and not os.path.isfile(opts.serial):
        sys.exit('--serial: no file %s' % opts.serial)
    check_space(opts.workdir, plans)
    become_subreaper()

    print('host-scale: %d cores (%s); %d CPUs online (get_nprocs(), whatever the mask)'
          % (cores, 'CPUs %s, the first %d of the affinity mask %s' % (cpus(PIN), cores, cpus(mask))
             if PIN else 'the affinity mask: CPUs %s' % cpus(mask), os.cpu_count()))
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
