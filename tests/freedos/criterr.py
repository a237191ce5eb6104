#!/usr/bin/env python3
"""A critical error on FreeDOS, answered at its prompt through qemu's
monitor: RUN.COM has the BIOS answer every call for drive A: "not ready",
as a drive with no diskette does, while the program runs, so that DOS asks
"(A)bort, (I)gnore, (R)etry, (F)ail?" naming drive A.

KESP A:\\SUB, started in C:\\HOME, answered Abort, Retry then Fail, and Fail:
each time the change into A:\\SUB fails ("A:\\SUB: exchdir failed.",
status 1, no line in the script), and the run ends on the start drive and
directory, C:\\HOME, every drive's directory as it was. Retry asks again.
Without the program's own handler, Abort ends it on the spot and leaves
the shell on A:.

KESPCHK on a script whose later copy is on A:, answered Abort: the copy
cannot be found, so its line is kept, and the checked script is written
whole with its summary, status 1.

    criterr.py build/KESP.COM build/KESPCHK.COM
"""

import os
import sys
import tempfile
import time

import fdrun
import machine

dosrun = fdrun.dosrun
fatimg = dosrun.fatimg
PROMPT = '(A)bort, (I)gnore, (R)etry, (F)ail?'
TIMEOUT = 60

TALLY = dosrun.Tally(verbose=False)
check = TALLY.check

SCRIPT = (b'rem del C:\\W\\X.TXT\r\n    del A:\\K\\X.TXT\r\n'
          b'\r\nrem File(s)           2       to          1\r\n'
          b'\r\nrem Size             24 bytes to         12 bytes\r\n'
          b'rem            (      0k)     to   (      0k)\r\n')


def session(tools, tmp, prog, tail, keys):
    """Boots, runs PROG TAIL through RUN.COM with A: not ready and standard
    error on the screen, and answers the prompts with KEYS in turn (a
    prompt past them gets the last one). Returns (trouble, the prompts
    seen, the screen's rows, status, state, stdout)."""
    with open(os.path.join(tools, 'JOB.TXT'), 'wb') as f:
        f.write(fdrun.job_text(b'B:\\OUT.TXT', b'CON', b'B:\\STATE.TXT',
                               b'B:\\' + prog.encode(), tail) + b'0\r\n')
    fdrun.clear(tools, ['OUT.TXT', 'STATE.TXT'])
    lines = ['C:', 'CD \\HOME', 'CLS', 'B:\\RUN.COM B:\\JOB.TXT',
             'ECHO DONE > COM1', 'PAUSE > NUL']
    m = fdrun.boot(tmp, tools, ['C'], ['ECHO BOOT > COM1'] + lines)
    trouble, answered, rows = None, 0, []
    try:
        deadline = time.monotonic() + TIMEOUT
        while b'DONE' not in m.com1():
            if time.monotonic() > deadline:
                trouble = 'no end in %d s' % TIMEOUT
                break
            rows = m.screen()
            if sum(PROMPT in r for r in rows) > answered:
                m.sendkey(keys[min(answered, len(keys) - 1)])
                answered += 1
            time.sleep(0.3)
        rows = m.screen()
    finally:
        m.stop()
    for name in ('OUT.TXT', 'STATE.TXT'):
        m.fetch(name, os.path.join(tools, name))
    status, state, _ = dosrun.read_state(os.path.join(tools, 'STATE.TXT'))
    out = dosrun.readfile(os.path.join(tools, 'OUT.TXT'))
    return trouble, answered, [r.rstrip() for r in rows], status, state, out


def main():
    if len(sys.argv) != 3:
        print('usage: criterr.py KESP.COM KESPCHK.COM')
        return 2
    kesp, kespchk = sys.argv[1:]
    runcom = fdrun.launcher(kesp)
    if runcom is None:
        return 77
    with tempfile.TemporaryDirectory(prefix='kesp-criterr-') as tmp:
        tools = dosrun.tools_dir(tmp, kesp, runcom, kespchk)
        with open(os.path.join(tools, 'S.BAT'), 'wb') as f:
            f.write(SCRIPT)
        img = fatimg.Image(os.path.join(tmp, 'C.img'))
        img.mkdir(['HOME'])
        img.mkdir(['W'])
        img.addfile(['W', 'X.TXT'], b'same bytes\r\n')

        for what, keys, asked in (('Abort', ['a'], 1), ('Retry, then Fail', ['r', 'f'], 2),
                                  ('Fail', ['f'], 1)):
            trouble, answered, rows, status, state, out = session(
                tools, tmp, 'KESP.COM', b' A:\\SUB', keys)
            name = 'KESP A:\\SUB, %s' % what
            check(trouble is None, name + ': the run ends', trouble or '')
            check(answered == asked, '%s: asked %d times' % (name, asked),
                  'asked %d times' % answered)
            check(any('drive A' in r for r in rows), name + ': the prompt names drive A',
                  ' / '.join(r for r in rows if r))
            check(any(r == 'A:\\SUB: exchdir failed.' for r in rows),
                  name + ': "A:\\SUB: exchdir failed."', ' / '.join(r for r in rows if r))
            check(status == 1 and out == b'', name + ': status 1, no line',
                  'status %s, stdout %r' % (status, out))
            got = state and (state['current'], state['cwd'].get(b'C'), state['cwd'].get(b'A'))
            check(got == (b'C', b'\\HOME', b'\\'),
                  name + ': back on C:\\HOME, A: at its root', 'state %r' % (got,))

        trouble, answered, rows, status, state, out = session(
            tools, tmp, 'KESPCHK.COM', b' B:\\S.BAT', ['a'])
        name = 'KESPCHK, a later copy on A:, Abort'
        check(trouble is None and answered >= 1, name + ': asked, and the run ends',
              trouble or 'asked %d times' % answered)
        check(status == 1 and out.startswith(b'rem del C:\\W\\X.TXT\r\nrem kept A:\\K\\X.TXT (')
              and out.endswith(b'(      0k)     to   (      0k)\r\n'),
              name + ': the line kept, the script whole, status 1',
              'status %s, stdout %r' % (status, out))
        check(state is not None and state['current'] == b'C', name + ': back on C:',
              'state %r' % (state,))
    return TALLY.finish()


if __name__ == '__main__':
    sys.exit(main())
