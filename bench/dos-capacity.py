#!/usr/bin/env python3
"""How big KESP.COM is and how many distinct files it can register under
DOSBox before "Memory allocation error.".

    bench/dos-capacity.py [build/KESP.COM] [--per-dir 300]

Each trial is one floppy image with N distinct empty files, PER_DIR to a
directory (C:\\D000\\F00000.TXT, ...); a bisection finds the largest N
that the program walks to its summary. Needs dosbox and mtools.
"""

import argparse
import os
import shutil
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'dosbox'))
import dosrun  # noqa: E402
import fatimg  # noqa: E402

NOMEM = b'Memory allocation error.\r\n'


def trial(kesp, runcom, n, per_dir):
    """'ok' when the walk of N files completes, 'nomem' when the heap runs
    out; anything else is a fault and stops the benchmark."""
    with tempfile.TemporaryDirectory(prefix='kesp-bench-') as tmp:
        tools = os.path.join(tmp, 'y')
        os.mkdir(tools)
        shutil.copy(kesp, os.path.join(tools, 'KESP.COM'))
        shutil.copy(runcom, os.path.join(tools, 'RUN.COM'))
        img = fatimg.Image(os.path.join(tmp, 'C.img'), kib=2880)
        src = os.path.join(tmp, 'src')
        for d in range((n + per_dir - 1) // per_dir):
            dname = 'D%03d' % d
            img.mkdir([dname])
            os.mkdir(src)
            files = []
            for i in range(d * per_dir, min(n, (d + 1) * per_dir)):
                path = os.path.join(src, 'F%05d.TXT' % i)
                open(path, 'wb').close()
                files.append(path)
            fatimg.mtools('mcopy', '-i', img.path, *files, '::/' + dname + '/')
            shutil.rmtree(src)
        with open(os.path.join(tools, 'JOB.TXT'), 'wb') as f:
            f.write(b'Y:\\OUT.TXT\r\nY:\\ERR.TXT\r\nY:\\STATE.TXT\r\n'
                    b'Y:\\KESP.COM\r\n C:\\\r\n')
        trouble = dosrun.dosbox(dosrun.mount_lines('C', tmp, tools)
                                + ['c:', 'y:\\run.com y:\\job.txt'], tmp,
                                timeout=300)
        status, _, notes = dosrun.read_state(os.path.join(tools, 'STATE.TXT'))
        err = dosrun.readfile(os.path.join(tools, 'ERR.TXT'))
        out = dosrun.readfile(os.path.join(tools, 'OUT.TXT'))
    if trouble:
        raise SystemExit('N=%d: %s' % (n, trouble))
    if status == 0 and not err and b'rem File(s)' in out:
        return 'ok'
    if status == 1 and err == NOMEM:
        return 'nomem'
    raise SystemExit('N=%d: status %s, stderr %r %s' % (n, status, err, notes))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('kesp', nargs='?', default=os.path.join(ROOT, 'build', 'KESP.COM'))
    ap.add_argument('--per-dir', type=int, default=300)
    opts = ap.parse_args()
    dosrun.need_tools()
    runcom = dosrun.runcom_path(opts.kesp)
    print('KESP.COM size: %d bytes' % os.path.getsize(opts.kesp))

    lo, hi = 0, 500
    while trial(opts.kesp, runcom, hi, opts.per_dir) == 'ok':
        lo, hi = hi, hi * 2
        if hi > 20000:
            raise SystemExit('no memory limit met below 20000 files')
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if trial(opts.kesp, runcom, mid, opts.per_dir) == 'ok':
            lo = mid
        else:
            hi = mid
    print('distinct files registered: %d (%d fail with "Memory allocation '
          'error."), %d files a directory' % (lo, hi, opts.per_dir))


if __name__ == '__main__':
    main()
