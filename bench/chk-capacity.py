#!/usr/bin/env python3
"""The largest script KESPCHK.COM checks, and its time a line, on each DOS
of the table: DOSBox 0.74 without XMS, FreeDOS under qemu from its boot
floppy (no XMS) and DOSBox-X (tests/dosx) with its XMS driver.

    bench/chk-capacity.py [build/KESPCHK.COM] [--before OLD/KESPCHK.COM] [--doses dosbox,freedos,dosx]

- Largest script: scripts of first copies of files that are not there
  (the records cost the same whatever a line names), several lengths a
  session, narrowed to within STEP lines; on DOSBox-X, where a session
  of half a million lines takes minutes, the one length of the target
  and one past the driver's memory at 22 bytes a line.
- Time a line: a script of KESP's form over files that exist (groups of
  a first copy and its true copy, every one looked up, opened and
  proved), TIMED lines, the session's wall time less that of a session
  on a script of 12 lines, over the lines; with --before, the same for
  another KESPCHK.COM (today's, built from an older commit), side by
  side; and for this one, at the largest length the DOS takes.
"""

import argparse
import os
import sys
import tempfile
import time

import testpath  # noqa: F401  (the tests' folders on sys.path)
import chkmem
import dosmods
import manyfiles

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

STEP = 50
TIMED = 4005
DOSES = {'dosbox': ('DOSBox 0.74, no XMS', {'conf': {'xms': False}}, 24000),
         'freedos': ('FreeDOS floppy', {}, 19500),
         'dosx': ('DOSBox-X, XMS', {}, 500000)}


def progress(msg):
    print('... ' + msg, file=sys.stderr, flush=True)


def session(dos, kw, kespchk, scripts, groups_dirs=None):
    """[(status, stderr)] for KESPCHK.COM on each script, one session, and its seconds."""
    runcom = dos.launcher(kespchk)
    with tempfile.TemporaryDirectory(prefix='kesp-chkcap-') as tmp:
        tools = dos.tools_dir(tmp, None, runcom, kespchk)
        image = os.path.join(tmp, 'C.img')
        manyfiles._hdimage(image, groups_dirs or [('D0000', ['F000000.TXT'])])
        jobs = []
        for k, text in enumerate(scripts):
            with open(os.path.join(tools, 'S%d.BAT' % k), 'wb') as f:
                f.write(text)
            jobs.append(('KESPCHK.COM', b' %s:\\S%d.BAT' % (dos.TOOLS.encode(), k)))
        t = time.monotonic()
        trouble, results = dos.run_jobs(tmp, tools, (), ['imgmount c %s -t hdd' % image, 'c:'],
                                        jobs, timeout=7200, **kw)
        secs = time.monotonic() - t
    if trouble:
        raise SystemExit(trouble)
    return [(s, e) for s, _, e in results], secs


def fits(results):
    out = []
    for status, err in results:
        if status == 0 and not err:
            out.append(True)
        elif status == 2 and b'too large a script' in err:
            out.append(False)
        else:
            raise SystemExit('status %s, stderr %r' % (status, err[:200]))
    return out


def largest(dos, kw, kespchk, lo, hi, per):
    """Narrows [lo fits, hi does not] with per lengths a session."""
    while hi - lo > STEP:
        sizes = sorted({lo + (hi - lo) * (k + 1) // (per + 1) for k in range(per)})
        progress('lengths %s' % sizes)
        ok = fits(session(dos, kw, kespchk, [chkmem.over_script(n) for n in sizes])[0])
        for n, good in zip(sizes, ok):
            if good:
                lo = max(lo, n)
            else:
                hi = min(hi, n)
    return lo, hi


def per_line(dos, kw, kespchk, lines):
    dirs, text = chkmem.tree_script(lines, (lines - 5) // 2)
    small = chkmem.tree_script(12, 2)[1]
    (r,), base = session(dos, kw, kespchk, [small], dirs)
    (r2,), secs = session(dos, kw, kespchk, [text], dirs)
    if r != (0, b'') or r2 != (0, b''):
        raise SystemExit('timed run: %r %r' % (r, r2[:2]))
    return (secs - base) / lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('kespchk', nargs='?', default=os.path.join(ROOT, 'build', 'KESPCHK.COM'))
    ap.add_argument('--before')
    ap.add_argument('--doses', default='dosbox,freedos,dosx')
    o = ap.parse_args()
    for name in o.doses.split(','):
        label, kw, goal = DOSES[name]
        dos = dosmods.pick(['x', '--dos', name])[0]
        if dos.launcher(o.kespchk) is None:
            print('%s: left out, its tools missing' % label)
            continue
        progress(label)
        if name == 'dosx':
            ok = fits(session(dos, kw, o.kespchk, [chkmem.over_script(goal + 5),
                                                   chkmem.over_script(700000)])[0])
            cap = '%s at %d lines, %s at 700000' % ('checked' if ok[0] else 'REFUSED', goal + 5,
                                                    'checked' if ok[1] else 'refused')
            big = goal + 5
        else:
            # FreeDOS's B: floppy holds two such scripts at a time.
            per, lo, hi = (2, goal, goal + 1500) if name == 'freedos' else (6, goal // 2, goal * 3 // 2)
            lo, hi = largest(dos, kw, o.kespchk, lo, hi, per)
            cap = '%d-%d lines (target >= %d: %s)' % (lo, hi, goal, 'met' if lo >= goal else
                                                      'NOT met')
            big = lo
        print('%s: largest script checked: %s' % (label, cap), flush=True)
        after = per_line(dos, kw, o.kespchk, TIMED)
        line = '%s: ms a line at %d lines: %.4f' % (label, TIMED, after * 1e3)
        if o.before:
            before = per_line(dos, kw, o.before, TIMED)
            line += ' (before: %.4f, ratio %.2f)' % (before * 1e3, after / before)
        print(line, flush=True)
        if name != 'dosx':  # the half-million-line tree would take hours
            print('%s: ms a line at %d lines: %.4f' % (label, big, per_line(dos, kw, o.kespchk, big)
                                                       * 1e3), flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
