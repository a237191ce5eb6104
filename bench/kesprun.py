#!/usr/bin/env python3
"""kesp + kesprun beside jdupes -d -N and rmlint on a media collection, and
kesprun beside xargs rm on 100,000 small later copies.

    python3 bench/kesprun.py [--kesp build/kesp] [--kesprun build/kesprun]
                             [--runs R] [--dir DIR] [--keep] [--quick]

Both trees are made under a temporary folder in DIR (default /tmp), once:
pseudo-random bytes, every later copy with the name, bytes and mtime of its
first copy, no two other files with the same bytes, so that kesp (name,
size, time) and the peers (contents) find the same groups and, since every
first copy is met before its later copies in each tool's order, keep the
same files. Each run deletes files, so every run, unmeasured or measured,
gets a fresh copy of the tree (cp -a --reflink=never, then sync, outside
the timing): the copy just written is in the page cache, the cache is warm.
Each tool runs once unmeasured, then R times (default 3; 1 with --quick),
the tools taking turns; best and median wall time are shown.

media: three folders, Collection/ (Photos/YEAR/MONTH, Music/ARTIST/ALBUM,
Videos/YEAR), Copy-2019/ and Copy-2021/ (the same layout, part of the
files, some under unsorted/), about 650 directories and 3,000 files of
100 to 350 KiB, 2% of 1 to 8 MiB (about 1 GB), half of them later
copies. Timed, the three folders given in that order to each:
  kesp FOLDERS > s.bat, then kesprun s.bat (their sum per run);
  jdupes -r -d -N FOLDERS;
  rmlint FOLDERS (writes rmlint.sh), then sh rmlint.sh -d (their sum);
  xargs -0 rm -f < LIST (the later copies' paths, written unmeasured):
  the removals alone, which every tool above pays too;
  kesprun -n s.bat (every proof, nothing removed) on one copy.
small: A/ with 100,000 files of 1 to 4 KiB in 1,000 directories and the
same under B/: 100,000 later copies. Timed: kesprun s.bat (the script made
by kesp on that copy, unmeasured) beside xargs -0 rm -f < LIST (the
100,000 paths under B/, written unmeasured), and kesprun -n s.bat.
--quick makes 300 media files and 5,000 small copies.

After each run the files left are checked against the first copies the
generator made: a tool that left a later copy or removed a first copy, a
`.kesprun-` name left behind, or kesprun keeping a line is reported, and
makes the exit status 1. The figures are printed, never judged by time.
Arguments of host-scale.py that this benchmark does not use (--sizes) are
taken and ignored, and --workdir is --dir, so that bench/run-all.sh can
pass all three benchmarks the same ones. Linux only.
"""

import argparse
import collections
import importlib.util
import os
import random
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_spec = importlib.util.spec_from_file_location('host_scale', os.path.join(ROOT, 'bench', 'host-scale.py'))
hs = importlib.util.module_from_spec(_spec)   # its file writer, mtime base and environment
_spec.loader.exec_module(hs)

ENV = hs.ENV
KIB = 1 << 10
MIB = 1 << 20
SEED = 20240612
FOLDERS = ('Collection', 'Copy-2019', 'Copy-2021')     # the order every tool is given
# The folders a photo, song or video lives in, with their odds: the first
# of them holds its first copy. One later copy a file on average.
HOLDERS = [((0,), 25), ((1,), 3), ((2,), 2), ((0, 1), 20), ((0, 2), 15), ((1, 2), 5), ((0, 1, 2), 30)]


# --- trees ---------------------------------------------------------------

def media_files(n):
    """[(relative path of each copy, first one first), size] of n distinct
    files: photos and songs of 100 to 350 KiB, 2% videos of 1 to 8 MiB."""
    rng = random.Random(SEED)
    weights = [w for _, w in HOLDERS]
    out = []
    for i in range(n):
        kind = rng.random()
        if kind < 0.02:
            size = rng.randint(MIB, 8 * MIB)
            rel = os.path.join('Videos', '%d' % (2010 + i % 10), 'VID_%05d.MP4' % i)
        elif kind < 0.70:
            size = rng.randint(100 * KIB, 350 * KIB)
            rel = os.path.join('Photos', '%d' % (2010 + i % 10), '%02d' % (1 + i // 10 % 12),
                               'IMG_%05d.JPG' % i)
        else:
            size = rng.randint(100 * KIB, 350 * KIB)
            rel = os.path.join('Music', 'Artist %02d' % (i % 20), 'Album %d' % (i // 20 % 3),
                               '%02d - Track %05d.mp3' % (i // 60 % 15 + 1, i))
        holders = rng.choices([h for h, _ in HOLDERS], weights)[0]
        paths = []
        for h in holders:
            where = rel
            if h and rng.random() < 0.1:        # a copy dropped in a flat folder
                where = os.path.join('unsorted', os.path.basename(rel))
            paths.append(os.path.join(FOLDERS[h], where))
        out.append((paths, size))
    return out


def gen_media(top, n):
    """The media tree of n distinct files; its facts."""
    files = media_files(n)
    total = 0
    for i, (paths, size) in enumerate(files):
        data = os.urandom(size)
        for rel in paths:
            path = os.path.join(top, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            hs.write_file(None, path, data, hs.MTIME0 + 2 * i)
            total += size
    return facts('media', top, [p for p, _ in files], total)


def gen_small(top, n):
    """n files of 1 to 4 KiB, 100 to a directory, under A/, and a copy of
    each under B/ at the same place."""
    rng = random.Random(SEED + 1)
    groups = []
    total = 0
    for k in range((n + 99) // 100):
        for side in 'AB':
            os.makedirs(os.path.join(top, side, 'd%03d' % k))
        for i in range(k * 100, min(n, k * 100 + 100)):
            rel = os.path.join('d%03d' % k, 'f%06d.dat' % i)
            data = os.urandom(rng.randint(KIB, 4 * KIB))
            for side in 'AB':
                hs.write_file(None, os.path.join(top, side, rel), data, hs.MTIME0 + 2 * i)
            groups.append([os.path.join('A', rel), os.path.join('B', rel)])
            total += 2 * len(data)
    return facts('small', top, groups, total)


def facts(name, top, groups, total):
    files = sum(len(g) for g in groups)
    dirs = sum(len(d) for _, d, _ in os.walk(top))
    return {'name': name, 'files': files, 'copies': files - len(groups), 'dirs': dirs,
            'bytes': total, 'firsts': {g[0] for g in groups},
            'laters': [p for g in groups for p in g[1:]]}


def listing(top):
    """The relative paths of the files under top."""
    return {os.path.relpath(os.path.join(d, f), top) for d, _, fs in os.walk(top) for f in fs}


# --- running -------------------------------------------------------------

class Bench:
    def __init__(self, base, scratch):
        self.base = base                # holds master trees and the working copy
        self.work = os.path.join(base, 'work')
        self.scratch = scratch
        self.cwd = os.path.join(scratch, 'cwd')
        os.makedirs(self.cwd)
        self.wrong = []

    def fresh(self, master):
        """A new working copy of master, written out, outside the timing."""
        if os.path.exists(self.work):
            subprocess.run(['rm', '-rf', self.work], check=True)
        subprocess.run(['cp', '-a', '--reflink=never', master, self.work], check=True)
        os.sync()
        for name in os.listdir(self.cwd):
            os.remove(os.path.join(self.cwd, name))
        return self.work

    def run(self, cmd, out=os.devnull, stdin=None, ok=(0,)):
        """(wall seconds, status, stderr) of one run of cmd in the scratch cwd."""
        with open(out, 'wb') as fo, open(stdin or os.devnull, 'rb') as fi:
            start = time.perf_counter()
            res = subprocess.run(cmd, stdin=fi, stdout=fo, stderr=subprocess.PIPE, cwd=self.cwd, env=ENV)
            wall = time.perf_counter() - start
        err = res.stderr.decode(errors='replace')
        if res.returncode not in ok:
            sys.exit('%s: status %d, stderr:\n%s' % (' '.join(cmd), res.returncode, err[-2000:]))
        return wall, res.returncode, err

    def check_left(self, tool, meta, top):
        """Whether the files left under top are the first copies and nothing
        else; what differs is reported."""
        left = listing(top)
        private = sorted(p for p in left if os.path.basename(p).startswith('.kesprun-'))
        later_left = sorted(left & set(meta['laters']))
        firsts_gone = sorted(meta['firsts'] - left)
        other = sorted(left - meta['firsts'] - set(meta['laters']) - set(private))
        if not (private or later_left or firsts_gone or other):
            return True
        msg = ('%s on %s: %d later copies left, %d first copies removed, %d private names left, '
               '%d files that the tree never had'
               % (tool, meta['name'], len(later_left), len(firsts_gone), len(private), len(other)))
        for what, paths in (('later copy left', later_left), ('first copy removed', firsts_gone),
                            ('private name left', private), ('unknown file', other)):
            msg += ''.join('\n      %s: %s' % (what, p) for p in paths[:5])
        self.wrong.append(msg)
        return False

    def check_kept(self, tool, meta, out, code, err):
        """Reports kesprun's `rem kept` lines (counted by reason) and a status
        other than 0."""
        with open(out, encoding='latin-1') as f:
            kept = [l for l in f.read().splitlines() if l.startswith('rem kept ')]
        if kept or code != 0:
            reasons = collections.Counter(re.sub(r'\d+', 'N', l.rsplit(' (', 1)[-1].rstrip(')'))
                                          for l in kept)
            self.wrong.append('%s on %s: status %d, %d lines kept (%s); stderr: %s'
                              % (tool, meta['name'], code, len(kept),
                                 ', '.join('%d %s' % (c, r) for r, c in reasons.most_common()),
                                 err.strip()[-300:]))


def check_script(script, meta):
    with open(script, encoding='latin-1') as f:
        dels = sum(1 for line in f if line.startswith('    del '))
    if dels != meta['copies']:
        sys.exit('kesp on %s: %d "    del " lines; the tree has %d later copies'
                 % (meta['name'], dels, meta['copies']))


def rounds(b, master, tools, runs):
    """{tool: [wall s of each measured run]}: each tool runs once unmeasured,
    then runs times, the tools taking turns, each run on a fresh copy.
    A tool is a function of the copy's path giving (wall s, files left as
    they should be)."""
    walls = {name: [] for name, _ in tools}
    right = {name: True for name, _ in tools}
    for r in range(runs + 1):
        for name, fn in tools:
            top = b.fresh(master)
            wall, ok = fn(top)
            right[name] = right[name] and ok
            if r:
                walls[name].append(wall)
    return walls, right


def dry_runs(b, master, meta, kesp, kesprun, folders, runs):
    """Wall times of runs measured runs of kesprun -n (after one unmeasured),
    all on one copy, which must be left whole."""
    top = b.fresh(master)
    script = os.path.join(b.scratch, meta['name'] + '.n.bat')
    b.run([kesp] + [os.path.join(top, f) for f in folders], script)
    out = os.path.join(b.scratch, meta['name'] + '.n.out')
    walls = []
    for r in range(runs + 1):
        wall, code, err = b.run([kesprun, '-n', script], out, ok=(0, 1))
        if r == 0:
            b.check_kept('kesprun -n', meta, out, code, err)
        else:
            walls.append(wall)
    if listing(top) != meta['firsts'] | set(meta['laters']):
        b.wrong.append('kesprun -n on %s changed the tree' % meta['name'])
    return walls


# --- the two trees ---------------------------------------------------------

def bench_media(b, master, meta, bins, runs, peers):
    folders = lambda top: [os.path.join(top, f) for f in FOLDERS]
    script = os.path.join(b.scratch, 'media.bat')
    out = os.path.join(b.scratch, 'media.out')
    parts = {}                      # the parts of a two-step tool's runs
    stderr = {}

    def kesp_run(top):
        w1, _, _ = b.run([bins['kesp']] + folders(top), script)
        check_script(script, meta)
        w2, code, err = b.run([bins['kesprun'], script], out, ok=(0, 1))
        if 'kesprun' not in stderr:
            stderr['kesprun'] = err.strip()
            b.check_kept('kesprun', meta, out, code, err)
        parts.setdefault('kesp', []).append(w1)
        parts.setdefault('kesprun', []).append(w2)
        return w1 + w2, b.check_left('kesp + kesprun', meta, top)

    def jdupes_run(top):
        w, _, _ = b.run(['jdupes', '-r', '-d', '-N'] + folders(top),
                        os.path.join(b.scratch, 'media.jdupes'))
        return w, b.check_left('jdupes -r -d -N', meta, top)

    def rmlint_run(top):
        w1, _, _ = b.run(['rmlint'] + folders(top))
        w2, _, _ = b.run(['sh', os.path.join(b.cwd, 'rmlint.sh'), '-d'])
        parts.setdefault('rmlint', []).append(w1)
        parts.setdefault('rmlint.sh', []).append(w2)
        return w1 + w2, b.check_left('rmlint + rmlint.sh -d', meta, top)

    listed = os.path.join(b.scratch, 'media.list')
    with open(listed, 'wb') as f:
        f.write(b''.join(os.fsencode(os.path.join(b.work, p)) + b'\0' for p in meta['laters']))

    def xargs_run(top):
        w, _, _ = b.run(['xargs', '-0', 'rm', '-f'], stdin=listed)
        return w, b.check_left('xargs rm', meta, top)

    tools = []
    if 'kesprun' in bins:
        tools.append(('kesp + kesprun', kesp_run))
    if 'jdupes' in peers:
        tools.append(('jdupes -r -d -N', jdupes_run))
    if 'rmlint' in peers:
        tools.append(('rmlint + rmlint.sh -d', rmlint_run))
    tools.append(('xargs rm', xargs_run))
    walls, right = rounds(b, master, tools, runs)
    for k in parts:                 # the unmeasured run's part goes
        parts[k] = parts[k][1:]
    if 'kesprun' in bins:
        walls['kesprun -n'] = dry_runs(b, master, meta, bins['kesp'], bins['kesprun'], FOLDERS, runs)

    print('\n== media: %s files (%s later copies) in %s directories, %.2f GB; cache warm, a fresh '
          'copy each run, %d measured runs a tool'
          % (f"{meta['files']:,}", f"{meta['copies']:,}", f"{meta['dirs']:,}", meta['bytes'] / 1e9, runs))
    gb = meta['bytes'] / 1e9
    notes = {'kesp + kesprun': 'kesp FOLDERS > s.bat; kesprun s.bat',
             'kesp': '', 'kesprun': stderr.get('kesprun', ''),
             'jdupes -r -d -N': '', 'rmlint + rmlint.sh -d': 'rmlint FOLDERS; sh rmlint.sh -d',
             'rmlint': '', 'rmlint.sh': '', 'kesprun -n': 'proofs only, nothing removed',
             'xargs rm': 'xargs -0 rm -f < LIST of the later copies: the removals alone'}
    rows = []
    for name, _ in tools:
        rows.append((name, walls[name], right[name]))
        for k in ({'kesp + kesprun': ('kesp', 'kesprun'),
                   'rmlint + rmlint.sh -d': ('rmlint', 'rmlint.sh')}.get(name, ())):
            rows.append(('  ' + k, parts[k], None))
    if 'kesprun -n' in walls:
        rows.append(('kesprun -n', walls['kesprun -n'], None))
    table(rows, notes, gb)
    ratio(walls, 'kesp + kesprun', 'jdupes -r -d -N', '(kesp + kesprun) / jdupes -d -N:', 'goal <= 0.5')
    ratio(walls, 'kesp + kesprun', 'rmlint + rmlint.sh -d', '(kesp + kesprun) / rmlint:', '(no goal)')
    missing = [t for t in ('kesp + kesprun', 'jdupes -r -d -N', 'rmlint + rmlint.sh -d')
               if t not in walls]
    if missing:
        print('  not run: %s' % ', '.join(missing))


def bench_small(b, master, meta, bins, runs, fstype):
    script = os.path.join(b.scratch, 'small.bat')
    out = os.path.join(b.scratch, 'small.out')
    paths = os.path.join(b.scratch, 'small.list')
    with open(paths, 'wb') as f:
        f.write(b''.join(os.fsencode(os.path.join(b.work, p)) + b'\0' for p in meta['laters']))
    stderr = {}

    def kesprun_run(top):
        b.run([bins['kesp'], os.path.join(top, 'A'), os.path.join(top, 'B')], script)
        check_script(script, meta)
        w, code, err = b.run([bins['kesprun'], script], out, ok=(0, 1))
        if 'kesprun' not in stderr:
            stderr['kesprun'] = err.strip()
            b.check_kept('kesprun', meta, out, code, err)
        return w, b.check_left('kesprun', meta, top)

    def xargs_run(top):
        w, _, _ = b.run(['xargs', '-0', 'rm', '-f'], stdin=paths)
        return w, b.check_left('xargs rm', meta, top)

    tools = ([('kesprun', kesprun_run)] if 'kesprun' in bins else []) + [('xargs rm', xargs_run)]
    walls, right = rounds(b, master, tools, runs)
    if 'kesprun' in bins:
        walls['kesprun -n'] = dry_runs(b, master, meta, bins['kesp'], bins['kesprun'], ('A', 'B'), runs)

    print('\n== small: %s files (%s later copies, 1 to 4 KiB) in %s directories, %.2f GB; cache warm, '
          'a fresh copy each run, %d measured runs a tool'
          % (f"{meta['files']:,}", f"{meta['copies']:,}", f"{meta['dirs']:,}", meta['bytes'] / 1e9, runs))
    notes = {'kesprun': stderr.get('kesprun', ''), 'xargs rm': 'xargs -0 rm -f < LIST',
             'kesprun -n': 'proofs only, nothing removed'}
    rows = [(name, walls[name], right[name]) for name, _ in tools]
    if 'kesprun -n' in walls:
        rows.append(('kesprun -n', walls['kesprun -n'], None))
    table(rows, notes, None, meta['copies'])
    # On tmpfs an unlink costs little beside the proofs; on a disk it is most of it.
    ratio(walls, 'kesprun', 'xargs rm', 'kesprun / xargs rm:',
          'goal <= 2.0' if fstype == 'tmpfs' else 'goal <= 1.0')
    ratio(walls, 'kesprun -n', 'xargs rm', 'kesprun -n / xargs rm:', '(no goal)')


def table(rows, notes, gb=None, copies=None):
    print('  %-24s %9s %9s  %-10s %s' % ('tool', 'best s', 'median s', 'files left', ''))
    for name, w, right in rows:
        if not w:
            continue
        left = '' if right is None else 'right' if right else 'WRONG'
        extra = notes.get(name.strip(), '')
        if gb is not None and name in ('kesp + kesprun', 'jdupes -r -d -N', 'rmlint + rmlint.sh -d',
                                       'kesprun -n'):
            extra = ('tree %.2f GB/s (median)%s' % (gb / statistics.median(w), '; ' + extra if extra else ''))
        if copies is not None:
            extra = ('%.1f us a later copy (median)%s'
                     % (statistics.median(w) / copies * 1e6, '; ' + extra if extra else ''))
        print('  %-24s %9.3f %9.3f  %-10s %s' % (name, min(w), statistics.median(w), left, extra))


def ratio(walls, num, den, label, goal):
    if walls.get(num) and walls.get(den):
        print('  %-40s %5.2f (best)  %5.2f (median)   %s'
              % (label, min(walls[num]) / min(walls[den]),
                 statistics.median(walls[num]) / statistics.median(walls[den]), goal))


# --- main ----------------------------------------------------------------

def check_space(where, need_bytes, need_inodes):
    st = os.statvfs(where)
    free = st.f_bavail * st.f_frsize
    if free < need_bytes or (st.f_files and st.f_favail < need_inodes):
        sys.exit('not enough room in %s: need %.1f GiB and %d inodes, have %.1f GiB and %d inodes '
                 '(use --dir or --quick)' % (where, need_bytes / (1 << 30), need_inodes,
                                            free / (1 << 30), st.f_favail))


def mount_of(path):
    """The type and options of the file system path is on (from
    /proc/self/mountinfo): an unlink costs far more on ext4 mounted with
    discard, which every tool here pays alike."""
    path = os.path.realpath(path)
    best = ('', '?', '?')
    try:
        with open('/proc/self/mountinfo') as f:
            for line in f:
                left, right = line.split(' - ', 1)
                point, opts = left.split()[4:6]
                fstype, _, super_opts = right.split()[:3]
                if (path == point or path.startswith(point.rstrip('/') + '/')) and len(point) >= len(best[0]):
                    best = (point, fstype, opts + ',' + super_opts)
    except (OSError, ValueError):
        pass
    return best


def make(base, name, gen):
    master = os.path.join(base, name)
    os.makedirs(master)
    print('%s: generating ...' % name, end=' ', flush=True)
    start = time.perf_counter()
    meta = gen(master)
    os.sync()
    print('%.1f s' % (time.perf_counter() - start), flush=True)
    return master, meta


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--kesp', default=os.path.join(ROOT, 'build', 'kesp'))
    ap.add_argument('--kesprun', default=os.path.join(ROOT, 'build', 'kesprun'))
    ap.add_argument('--runs', type=int, help='measured runs a tool (default 3; 1 with --quick)')
    ap.add_argument('--dir', '--workdir', dest='dir', default=tempfile.gettempdir(),
                    help='where the temporary folder of trees goes (default %(default)s)')
    ap.add_argument('--keep', action='store_true', help='keep the trees and outputs')
    ap.add_argument('--quick', action='store_true', help='300 media files, 5,000 small copies, one run')
    ap.add_argument('--sizes', help=argparse.SUPPRESS)     # host-scale.py's; ignored
    opts = ap.parse_args()
    runs = opts.runs or (1 if opts.quick else 3)
    n_media, n_small = (150, 5000) if opts.quick else (1500, 100000)

    print('== kesp + kesprun beside jdupes -d -N and rmlint; kesprun beside xargs rm')
    print('cores: %d (%d this process may run on); open files limit %d'
          % (os.cpu_count(), len(os.sched_getaffinity(0)), resource.getrlimit(resource.RLIMIT_NOFILE)[0]))
    os.makedirs(opts.dir, exist_ok=True)
    # a master tree and its working copy, one tree at a time: media two files
    # of 0.3 MiB on average a distinct file, small two files of one block
    check_space(opts.dir, 2 * max(n_media * 680 * KIB, n_small * 8 * KIB) + (1 << 30),
                2 * (2 * n_small + n_small // 50) + 20000)
    base = tempfile.mkdtemp(prefix='kesprun-bench-', dir=opts.dir)
    scratch = os.path.join(base, 'scratch')
    os.makedirs(scratch)
    bins = {}
    for tool in ('kesp', 'kesprun'):       # copies: the build may change while this runs
        src = getattr(opts, tool)
        if os.access(src, os.X_OK):
            bins[tool] = os.path.join(scratch, tool)
            shutil.copy2(src, bins[tool])
        elif tool == 'kesp':
            sys.exit('%s: missing; build it: cmake -S . -B build && cmake --build build -j' % src)
        else:
            print('kesprun: %s missing (cmake --build build); its figures are left out' % src)
    peers = [p for p in ('jdupes', 'rmlint') if shutil.which(p)]
    for p in ('jdupes', 'rmlint'):
        if p not in peers:
            print('%s: not installed (tests/install-missing.sh installs it); left out' % p)
    point, fstype, mopts = mount_of(base)
    print('trees under %s (%s on %s, %s)' % (base, fstype, point, mopts), flush=True)

    start = time.perf_counter()
    b = Bench(base, scratch)
    try:
        master, meta = make(base, 'media', lambda top: gen_media(top, n_media))
        bench_media(b, master, meta, bins, runs, peers)
        subprocess.run(['rm', '-rf', master, b.work], check=True)
        master, meta = make(base, 'small', lambda top: gen_small(top, n_small))
        bench_small(b, master, meta, bins, runs, fstype)
    finally:
        if opts.keep:
            print('\nkept:', base)
        else:
            subprocess.run(['rm', '-rf', base])
    for w in b.wrong:
        print('\nWRONG: ' + w)
    print('\nAll done in %.0f s.' % (time.perf_counter() - start))
    return 1 if b.wrong else 0


if __name__ == '__main__':
    sys.exit(main())
