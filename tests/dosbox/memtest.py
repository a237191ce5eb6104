#!/usr/bin/env python3
"""Under DOSBox, or DOSBox-X with --dos dosx, or FreeDOS with --dos
freedos, the registry's memory.

Without an XMS driver (xms=false), far memory:
- 20,000 distinct files (18,000 on FreeDOS, whose boot floppy leaves less
  memory free), 300 a directory, and 100 later copies of files
  spread over them: walked to the summary, every copy found in its chain;
- more distinct files than the memory DOS leaves free can hold:
  "Memory allocation error." on standard error, status 1, no summary, and
  the start drive and directory current again.

With the emulator's own XMS driver (its default), extended memory, the
block given back on every way out (the driver's free memory after the run
as before it):
- 200,000 distinct files and 100 later copies: the whole script and the
  summary;
- 40,000 files and the copies, then a bad second argument: the script of
  C:\\, "Invalid drive.", status 1;
- 2,000 files and a Ctrl-C at the prompt (RUN.COM's break at the read):
  "^C", status 1, no summary, the start directory current again;
- 80,000 files with the driver's memory cut down (memsize=3): past what
  far memory holds, then "Memory allocation error." when the block is
  full, status 1.

The big trees are a host folder mounted as C under DOSBox, a FAT16 hard
disk image under DOSBox-X (which would get a folder's files sent one by
one) and FreeDOS. FreeDOS's boot floppy has no XMS driver: there the XMS
runs are left out.

    memtest.py build/KESP.COM [--dos dosx | --dos freedos]
"""

import re
import sys
import time

import dosmods
import dosrun
import manyfiles

PER_DIR = 300
HELD = 20000   # what the far memory must hold
COPIES = 100
TOO_MANY = 40000  # 1 MB at 24 bytes an entry: past any conventional memory
BIG = 200000   # what extended memory must hold
NOXMS = {'xms': False}
SMALLXMS = {'memsize': 3}  # 1.6 to 1.8 MiB of XMS: some 55,000 files
OVER_SMALL = 80000
BREAK_FILES, BREAK_POLL = 2000, 1000
# By runner module: the disk of the big trees, the distinct files far
# memory must hold, and whether the DOS has an XMS driver. FreeDOS's boot
# floppy leaves some 480 KiB, under 20,000 entries.
DOSES = {'dosrun': ('host', HELD, True), 'dosxrun': ('image', HELD, True),
         'fdrun': ('image', 18000, False)}


def expected_script(n, copies, summary=True):
    lines = []
    for i in manyfiles.copied(n, copies):
        nm = manyfiles.name(i)
        lines.append('rem del C:\\%s\\%s' % (manyfiles.dirname(i // PER_DIR), nm))
        lines.append('    del C:\\DCOPY\\%s' % nm)
    if summary:
        lines += ['', 'rem File(s)  %10d       to %10d' % (2 * copies, copies),
                  '', 'rem Size     %10d bytes to %10d bytes' % (0, 0),
                  'rem            (%7dk)     to   (%7dk)' % (0, 0)]
    return ('\r\n'.join(lines) + '\r\n').encode()


def whole_run(what, result, want):
    """Checks of a run that should list these copies and end well."""
    trouble, status, state, out, err = result
    return [
        ('%s: ran to its end' % what, trouble is None, trouble),
        ('%s: status 0' % what, status == 0, status),
        ('%s: no message' % what, err == b'', err),
        ('%s: every copy after its first copy, then the summary' % what,
         out == want, out[-300:]),
    ]


def stopped(what, result, message, cwd=b'\\'):
    """Checks of a run that should stop with this message, back in the
    start directory of C."""
    trouble, status, state, out, err = result
    return [
        ('%s: ran to its end' % what, trouble is None, trouble),
        ('%s: status 1' % what, status == 1, status),
        ('%s: %r, alone' % (what, message), err == message, err),
        ('%s: no summary' % what, b'rem File(s)' not in out, out[-200:]),
        ('%s: start drive current' % what, state and state['current'] == b'C', state),
        ('%s: start directory current' % what,
         state and state['cwd'].get(b'C') == cwd, state),
    ]


def xms_kept(what, state):
    """Checks that the driver was there and has all its memory back."""
    before = state and state['xmsfree']
    after = state and state['xmsafter']
    return [
        ('%s: XMS driver present' % what, bool(before), state),
        ('%s: XMS free after == before' % what, before == after,
         (before, after)),
    ]


def main():
    dos, argv = dosmods.pick(sys.argv)
    disk, held, xms = DOSES[dos.__name__]
    kesp = argv[1]
    runcom = dos.launcher(kesp)
    if runcom is None:
        return 77
    checks = []
    started = time.monotonic()

    def tree(n, **kw):
        return manyfiles.Tree(kesp, runcom, n, PER_DIR, dos=dos, **kw)

    with tree(held, copies=COPIES) as t:
        r = t.run(conf=NOXMS)
    checks += whole_run('no XMS, %d files' % held, r, expected_script(held, COPIES))
    checks.append(('no XMS: no driver', r[2] and r[2]['xmsfree'] is None, r[2]))

    start = '\\' + manyfiles.dirname(1)
    with tree(TOO_MANY) as t:
        r = t.run(cwd=start, conf=NOXMS)
    checks += stopped('no XMS, %d files' % TOO_MANY, r, manyfiles.NOMEM,
                      start.encode())
    if not xms:
        print('no XMS driver on this DOS: the XMS runs are left out')
        return report(checks, started)

    made = time.monotonic()
    with tree(BIG, copies=COPIES, disk=disk) as t:
        made = time.monotonic() - made
        r = t.run(timeout=600)
        what = 'XMS, %d files' % BIG
        checks += whole_run(what, r, expected_script(BIG, COPIES))
        checks += xms_kept(what, r[2])
        walked = t.seconds

    # Past what conventional memory holds, so the store is in the block.
    with tree(TOO_MANY, copies=COPIES, disk=disk) as t:
        trouble, status, state, out, err = t.run(tail=b' C:\\ Q:\\')
        what = 'XMS, %d files, then Q:\\' % TOO_MANY
        checks += [
            ('%s: ran to its end' % what, trouble is None, trouble),
            ('%s: status 1' % what, status == 1, status),
            ('%s: "Invalid drive.", alone' % what, err == b'Invalid drive.\r\n', err),
            ('%s: the script of C:\\, no summary' % what,
             out == expected_script(TOO_MANY, COPIES, summary=False), out[-300:]),
        ]
        checks += xms_kept(what, state)

    # The prompt halfway, answered by a break: the program's own handler
    # ends the run.
    with tree(BREAK_FILES, copies=COPIES) as t:
        r = t.run(cwd=start, keys=[(BREAK_POLL, dosrun.key_word('q'))],
                  answers=[dosrun.BREAK], timeout=dosrun.KEYTIMEOUT)
    what = 'XMS, a break at poll %d' % BREAK_POLL
    checks += stopped(what, r, b'Suspended. Abort(y/[n])? ^C\r\n', start.encode())
    checks += xms_kept(what, r[2])

    # A block too small for the tree: it fills, after more files than far
    # memory holds (the last listed copy tells how far the run got).
    with tree(OVER_SMALL, disk=disk, markers=True) as t:
        r = t.run(conf=SMALLXMS)
    what = 'small XMS, %d files' % OVER_SMALL
    checks += stopped(what, r, manyfiles.NOMEM)
    checks += xms_kept(what, r[2])
    dirs = [int(d) for d in re.findall(rb'^    del C:\\D(\d+)\\', r[3], re.M)]
    checks.append(('%s: past what far memory holds (%d files) before the '
                   'message' % (what, 2 * HELD), len(dirs) * PER_DIR > 2 * HELD,
                   len(dirs) * PER_DIR))

    print('%d files made in %.1f s, walked in %.1f s' % (BIG, made, walked))
    return report(checks, started)


def report(checks, started):
    failed = 0
    for name, ok, got in checks:
        if not ok:
            failed += 1
            print('FAIL %s: got %r' % (name, got))
    print('all runs %.1f s' % (time.monotonic() - started))
    print('%d passed, %d failed' % (len(checks) - failed, failed))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
