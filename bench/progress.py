#!/usr/bin/env python3
"""What the progress line costs: kesp on a tree of 200,000 files with its
standard error on a pseudo-terminal (where the line shows, once the run is
a second old) against standard error on /dev/null (where it never does).

    python3 bench/progress.py [--kesp build/kesp] [--files 200000] [--runs 5]
                              [--repeat 20] [--workdir DIR] [--clean]

The tree (made once under WORKDIR, default /var/tmp/kesp-bench, and
reused): directories of 100 empty files two levels deep, one file in ten
named and dated as one in another directory, so that the script has later
copies to count. Standard input and output are /dev/null in every run; the
terminal's master side is read all along, so that the line never waits.
The two ways alternate, best wall time (and best CPU time, user and
system) of RUNS each; the ratio is terminal / null (1.00 = no cost), and
the lines shown are counted. A run of the tree alone ends before the
line's first second; the second row gives the tree REPEAT times as path
arguments (each file is walked every time, named once), long enough for
the line to show some times a second.
"""

import argparse
import os
import select
import shutil
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MTIME = 1420070400  # 2015-01-01 00:00:00 UTC
ENV = dict(os.environ, TZ='UTC')


def make_tree(top, files):
    """files empty files, 100 to a directory, 100 directories to a group;
    file j of every tenth directory has the name and date of file j in
    the directory before it."""
    done = top + '/.complete'
    if os.path.exists(done):
        return
    if os.path.exists(top):
        shutil.rmtree(top)
    ndirs = (files + 99) // 100
    made = 0
    for d in range(ndirs):
        path = os.path.join(top, 'g%03d' % (d // 100), 'd%05d' % d)
        os.makedirs(path)
        for j in range(min(100, files - made)):
            name = 'f%05d-%02d.dat' % (d - 1 if d % 10 == 1 else d, j)
            p = os.path.join(path, name)
            open(p, 'wb').close()
            os.utime(p, (MTIME + j * 2, MTIME + j * 2))
            made += 1
    open(done, 'w').close()


class Screen(threading.Thread):
    """Reads a terminal's master side until told to stop; counts the
    progress lines it showed."""

    def __init__(self, master):
        super().__init__(daemon=True)
        self.master = master
        self.data = b''
        self.stop = False

    def run(self):
        while not self.stop:
            r, _, _ = select.select([self.master], [], [], 0.05)
            if r:
                try:
                    self.data += os.read(self.master, 65536)
                except OSError:
                    return


def timed(kesp, tops, pty):
    """Wall and CPU seconds of one run, and the progress lines it showed."""
    master = slave = None
    err = subprocess.DEVNULL
    if pty:
        master, slave = os.openpty()
        err = slave
        screen = Screen(master)
        screen.start()
    start = time.perf_counter()
    p = subprocess.Popen([kesp] + tops, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=err, env=ENV)
    _, status, use = os.wait4(p.pid, 0)
    took = time.perf_counter() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit('%s: status %d' % (kesp, p.returncode))
    lines = 0
    if pty:
        screen.stop = True
        screen.join()
        os.close(master)
        os.close(slave)
        lines = screen.data.count(b'\rkesp: ')
    return took, use.ru_utime + use.ru_stime, lines


def measure(kesp, tops, runs, label):
    timed(kesp, tops, False)  # warm the cache
    wall = {False: None, True: None}
    cpu = {False: None, True: None}
    lines = []
    for _ in range(runs):
        for pty in (False, True):
            took, used, n = timed(kesp, tops, pty)
            if pty:
                lines.append(n)
            wall[pty] = took if wall[pty] is None else min(wall[pty], took)
            cpu[pty] = used if cpu[pty] is None else min(cpu[pty], used)
    print('%s, best of %d:' % (label, runs))
    print('  stderr /dev/null    %8.3f s wall %8.3f s CPU' % (wall[False], cpu[False]))
    print('  stderr a terminal   %8.3f s wall %8.3f s CPU   (progress lines shown: %s)'
          % (wall[True], cpu[True], ', '.join(map(str, lines))))
    print('  ratio terminal / null: %.3f wall, %.3f CPU'
          % (wall[True] / wall[False], cpu[True] / cpu[False]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--kesp', default=os.path.join(ROOT, 'build', 'kesp'))
    ap.add_argument('--files', type=int, default=200000)
    ap.add_argument('--runs', type=int, default=5)
    ap.add_argument('--repeat', type=int, default=20)
    ap.add_argument('--workdir', default='/var/tmp/kesp-bench')
    ap.add_argument('--clean', action='store_true')
    args = ap.parse_args()
    top = os.path.join(args.workdir, 'progress-%d' % args.files)
    if args.clean:
        shutil.rmtree(top, ignore_errors=True)
        return 0
    kesp = os.path.abspath(args.kesp)
    t = time.perf_counter()
    make_tree(top, args.files)
    print('tree %s (%d files), ready in %.1f s' % (top, args.files, time.perf_counter() - t))
    measure(kesp, [top], args.runs, 'the tree once')
    measure(kesp, [top] * args.repeat, args.runs,
            'the tree %d times (%d files seen)' % (args.repeat, args.repeat * args.files))
    return 0


if __name__ == '__main__':
    sys.exit(main())
