#!/usr/bin/env python3
"""How big KESP.COM is, how many distinct files it can register before
"Memory allocation error." with the emulator's XMS driver and without it,
and what a file costs in time, on each DOS of a table: DOSBox 0.74 at the
harness's settings and at its own defaults, DOSBox-X (the npm package
emulators, tests/dosx), and FreeDOS under qemu from its boot floppy as it
is (tests/freedos), which has no XMS driver.

    bench/dos-capacity.py [build/KESP.COM] [--per-dir 300] [--doses dosbox-max,dosbox-defaults,dosx,freedos]

Drive C holds N distinct empty files, PER_DIR to a directory
(C:\\D0000\\F000000.TXT, ...): a host folder under DOSBox, a FAT16 hard
disk image under DOSBox-X (which would get a folder's files one by one)
and FreeDOS.
For each DOS:

- Without XMS (xms=false): a bisection finds the largest N that the
  program walks to its summary.
- With XMS, where the DOS has a driver: one run on more files than the driver's memory can hold, each
  directory but the first starting with a copy of the first file of the
  one before; the last copy listed before the message says which
  directory the run was in, so the figure is to within one directory.
- Time a file: the run's wall time less that of a run on an empty drive,
  over N (best of two runs at 20,000 files, one at 200,000).

A DOS whose tools are missing is left out, with the reason.
"""

import argparse
import collections
import importlib
import os
import re
import sys
import time

import testpath  # noqa: F401  (the tests' folders on sys.path)
import manyfiles

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SMALL, LARGE = 20000, 200000   # files in the timed runs
TARGET = 2.0                   # XMS at LARGE against conventional at SMALL
NOXMS = {'xms': False}
TIMEOUT = 3600

# The DOSes, one row each: name, label, runner module (dosrun's run_job and
# launcher), the disk of its trees, settings over the runner's own, and
# the targets for distinct files without XMS and with it (None: none), and
# for the free DOS memory a file without XMS.
Dos = collections.namedtuple('Dos', 'name label module disk conf noxms_goal xms_goal '
                             'bytes_goal', defaults=(None,))
DOSES = [
    # Without XMS: as many as the store held before it had XMS.
    Dos('dosbox-max', 'DOSBox 0.74 max', 'dosrun', 'host', {}, 24660, None),
    Dos('dosbox-defaults', 'DOSBox 0.74 defaults', 'dosrun', 'host',
        {'cycles': 'auto', 'core': 'auto'}, 24660, None),
    Dos('dosx', 'DOSBox-X', 'dosxrun', 'image', {}, 24000, 500000),
    # Its floppy as it is: no HIMEM, the kernel and FreeCOM low.
    Dos('freedos', 'FreeDOS', 'fdrun', 'image', {}, 19500, None, 25.0),
]


def progress(msg):
    print('... ' + msg, file=sys.stderr, flush=True)


def checked(what, result):
    trouble = result[0]
    if trouble:
        raise SystemExit('%s: %s' % (what, trouble))
    return result[1:]


def program_paras(kesp):
    """The paragraphs KESP.COM keeps for itself, from its link map."""
    mapfile = os.path.splitext(kesp)[0] + '.map'
    try:
        with open(mapfile) as f:
            m = re.search(r'0x([0-9a-f]+)\s+__prog_paras\b', f.read())
    except OSError:
        return None
    return int(m.group(1), 16) if m else None


class Bench:
    """The runs on one DOS of the table."""

    def __init__(self, dos, kesp, runcom, per_dir):
        self.dos, self.kesp, self.runcom, self.per = dos, kesp, runcom, per_dir
        self.module = importlib.import_module(dos.module)

    def tree(self, n, markers=False):
        return manyfiles.Tree(self.kesp, self.runcom, n, self.per, disk=self.dos.disk,
                              markers=markers, dos=self.module)

    def run(self, tree, what, store):
        return checked(what, tree.run(conf=dict(self.dos.conf, **store),
                                      timeout=TIMEOUT))

    def conventional_limit(self):
        """(largest N walked to its summary without XMS, the smallest N
        that fails, paragraphs free for the program)."""
        free = None

        def ok(n):
            nonlocal free
            with self.tree(n) as tree:
                status, state, out, err = self.run(tree, 'N=%d' % n, NOXMS)
            free = state['free']
            if status == 0 and not err and b'rem File(s)' in out:
                return True
            if status == 1 and err == manyfiles.NOMEM:
                return False
            raise SystemExit('N=%d: status %s, stderr %r' % (n, status, err))

        goal = self.dos.noxms_goal or 24000
        lo, hi = (goal, None) if ok(goal) else (0, goal)
        # Near the estimate next: 24 bytes an entry in the far memory.
        guess = (free - (program_paras(self.kesp) or 0)) * 16 // 24
        for n in (guess - 200, guess + 50):
            if lo < n and (hi is None or n < hi):
                if ok(n):
                    lo = n
                else:
                    hi = n
        while hi is None:
            n = lo * 2
            if n > 65535:
                raise SystemExit('no memory limit met below 65535 files')
            if ok(n):
                lo = n
            else:
                hi = n
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if ok(mid):
                lo = mid
            else:
                hi = mid
        return lo, hi, free

    def xms_limit(self, tree, n):
        """(fewest, most) distinct files registered before the message,
        from the last directory whose leading copy was listed, and the
        state."""
        status, state, out, err = self.run(tree, 'XMS capacity', {})
        if status == 0:
            raise SystemExit('XMS capacity: all %d files held; make the tree '
                             'bigger' % n)
        if status != 1 or err != manyfiles.NOMEM:
            raise SystemExit('XMS capacity: status %s, stderr %r' % (status, err))
        dirs = [int(d) for d in re.findall(rb'^    del C:\\D(\d+)\\', out, re.M)]
        if dirs != list(range(1, len(dirs) + 1)):
            raise SystemExit('XMS capacity: the copies listed skip directories')
        last = len(dirs)  # the directory the run was in when memory ran out
        return last * self.per, (last + 1) * self.per - 1, state

    def timed(self, tree, store, reps):
        best = None
        for _ in range(reps):
            status, state, out, err = self.run(tree, 'timed run', store)
            if status != 0 or err:
                raise SystemExit('timed run: status %s, stderr %r' % (status, err))
            best = tree.seconds if best is None else min(best, tree.seconds)
        return best

    def measure(self, put, notes):
        d = self.dos
        with self.tree(0) as empty:
            empty.run(conf=d.conf)
            state = empty.run(conf=d.conf)[2]
        xmskib = state['xmsfree']
        if not xmskib and d.xms_goal:
            raise SystemExit('%s shows no XMS driver' % d.label)
        # More files than the driver's memory holds at 24 bytes a file.
        big = ((xmskib or 0) * 1024 // 24 // 50000 + 1) * 50000
        progress('%s: conventional memory capacity (bisection)' % d.label)
        lo, hi, free = self.conventional_limit()
        goal = ' (target >= %d: %s)' % (d.noxms_goal, 'met' if lo >= d.noxms_goal
                                       else 'NOT met') if d.noxms_goal else ''
        put('distinct files, no XMS (largest N walked)', '%d%s' % (lo, goal))
        per = free * 16 / lo
        goal = ' (target <= %.1f: %s)' % (d.bytes_goal, 'met' if per <= d.bytes_goal
                                         else 'NOT met') if d.bytes_goal else ''
        put('  bytes of free DOS memory a file', '%.2f%s' % (per, goal))
        put('conventional memory free for KESP.COM', '%d bytes' % (free * 16))
        if not xmskib:
            put('XMS free', 'no driver')
            progress('%s: timed runs' % d.label)
            with self.tree(0) as empty, self.tree(SMALL // 2) as small:
                conv = (self.timed(small, NOXMS, 2) - self.timed(empty, NOXMS, 2)) / (SMALL // 2)
            put('ms a file, no XMS, %d files' % (SMALL // 2), '%.4f' % (conv * 1e3))
            return
        put('XMS free', '%d KiB' % xmskib)
        progress('%s: XMS capacity (one run on %d files)' % (d.label, big))
        with self.tree(big, markers=True) as tree:
            xlo, xhi, state = self.xms_limit(tree, big)
        goal = ' (target >= %d: %s)' % (d.xms_goal, 'met' if xlo >= d.xms_goal
                                       else 'NOT met') if d.xms_goal else ''
        put('distinct files, XMS (within a directory)', '%d-%d%s' % (xlo, xhi, goal))
        put('  bytes of free XMS a file', '%.1f' % (xmskib * 1024 / xlo))
        put('  XMS free after the message == before',
            'yes' if state['xmsafter'] == state['xmsfree'] else
            'NO (%s of %s KiB)' % (state['xmsafter'], state['xmsfree']))
        notes.setdefault('XMS capacity from one run on %d files, to within a '
                         'directory:' % big, []).append(d.label)

        progress('%s: timed runs' % d.label)
        per_file = {}
        trees = {n: self.tree(n) for n in (0, SMALL, LARGE)}
        try:
            for key, n, store in (('conv', SMALL, NOXMS), ('xms', SMALL, {}),
                                  ('xms', LARGE, {})):
                base = self.timed(trees[0], store, 2)
                per_file[key, n] = (self.timed(trees[n], store, 2 if n <= SMALL else 1)
                                    - base) / n
        finally:
            for t in trees.values():
                t.close()
        conv = per_file['conv', SMALL]
        put('ms a file, no XMS, %d files' % SMALL, '%.4f' % (conv * 1e3))
        put('ms a file, XMS, %d files' % SMALL, '%.4f' % (per_file['xms', SMALL] * 1e3))
        put('ms a file, XMS, %d files' % LARGE, '%.4f' % (per_file['xms', LARGE] * 1e3))
        put('ratio XMS %d / no XMS %d' % (SMALL, SMALL),
            '%.2f' % (per_file['xms', SMALL] / conv))
        r = per_file['xms', LARGE] / conv
        put('ratio XMS %d / no XMS %d (target <= %.1f)' % (LARGE, SMALL, TARGET),
            '%.2f %s' % (r, 'met' if r <= TARGET else 'NOT met'))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('kesp', nargs='?', default=os.path.join(ROOT, 'build', 'KESP.COM'))
    ap.add_argument('--per-dir', type=int, default=300)
    ap.add_argument('--doses', default=','.join(d.name for d in DOSES),
                    help='the DOSes of the table to measure')
    opts = ap.parse_args()
    names = opts.doses.split(',')
    byname = {d.name: d for d in DOSES}
    for n in names:
        if n not in byname:
            raise SystemExit('unknown DOS %s: one of %s' % (n, ', '.join(byname)))
    started = time.monotonic()
    rows = {}   # label -> {DOS name: text}
    notes = {}  # note -> the DOSes it is true of
    measured = []
    for n in names:
        d = byname[n]
        module = importlib.import_module(d.module)
        runcom = module.launcher(opts.kesp)  # says why when it cannot run
        if runcom is None:
            notes.setdefault('left out, their tools missing:', []).append(d.label)
            continue
        measured.append(d)

        def put(label, text, name=n):
            rows.setdefault(label, {})[name] = text

        Bench(d, opts.kesp, runcom, opts.per_dir).measure(put, notes)

    print('KESP.COM size: %d bytes' % os.path.getsize(opts.kesp))
    prog = program_paras(opts.kesp)
    if prog:
        print('of its memory it keeps for itself (code, data, near heap, stack): '
              '%d bytes' % (prog * 16))
    print('%d files a directory' % opts.per_dir)
    width = max([len(k) for k in rows] + [1])
    cols = [max([len(d.label)] + [len(v.get(d.name, '')) for v in rows.values()])
            for d in measured]
    print('%-*s  %s' % (width, '', '  '.join('%*s' % (w, d.label)
                                            for w, d in zip(cols, measured))))
    for label, vals in rows.items():
        print('%-*s  %s' % (width, label, '  '.join(
            '%*s' % (w, vals.get(d.name, '')) for w, d in zip(cols, measured))))
    for note, labels in notes.items():
        print('%s %s' % (note, ', '.join(labels)))
    print('DOSBox 0.74: max = cycles=max core=normal (the harness\'s); defaults = '
          'cycles=auto core=auto (its own); DOSBox-X at the harness\'s cycles=max '
          'core=normal; FreeDOS under qemu\'s software emulation')
    print('with cycles=max the emulator tunes its speed as a run goes: its times a '
          'file vary from run to run, short runs the most')
    print('benchmark time: %.0f s' % (time.monotonic() - started))


if __name__ == '__main__':
    main()
