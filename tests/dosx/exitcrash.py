#!/usr/bin/env python3
"""Whether DOSBox-X survives programs that end with their standard output
redirected to a file they wrote. DOSBox-X's shell runs OUTEXIT.COM (one
line to standard output, then 4Ch) RUNS times in one session, each with
`> Y:\\Onnn.TXT`; every file must then hold the line.

    exitcrash.py build/OUTEXIT.COM

DOSBox-X stamps a written file with the date and time at its close, and
asks its own DOS for them by running INT 21h 2Ah and 2Ch inside the close.
Made from a program's exit, that nested run now and then ends the
WebAssembly machine ("null function or function signature mismatch" in
DOS_CloseFile from DOS_Terminate, or "unreachable"): in one exit in ten
or more, so within these runs. A close of its own (3Eh) before the exit
never does, which is why RUN.COM closes the program's handles 1 and 2 at
its 4Ch. The test skips while DOSBox-X crashes so, with that reason, and
fails on any other outcome.
"""

import os
import shutil
import sys
import tempfile

import dosxrun

RUNS = 400
FAULT = ('DOSBox-X crashed closing, at a program\'s exit, the file its '
         'standard output was redirected to')


def main():
    prog = sys.argv[1]
    why = dosxrun.missing()
    if why:
        print('SKIP: %s' % why)
        return 77
    with tempfile.TemporaryDirectory(prefix='kesp-exitcrash-') as tmp:
        tools = os.path.join(tmp, 'y')
        os.mkdir(tools)
        shutil.copy(prog, os.path.join(tools, 'OUTEXIT.COM'))
        # One session, as it comes: the runner's own sessions are tried
        # again after this crash, this one must show it.
        trouble = dosxrun.dosx_once(
            dosxrun.dosrun.mount_lines('', tmp, tools) + ['y:'] +
            ['Y:\\OUTEXIT.COM > Y:\\O%03d.TXT' % k for k in range(RUNS)], tmp)
        if trouble and ('null function' in trouble or 'unreachable' in trouble):
            print('SKIP: %s (%s)' % (FAULT, trouble.splitlines()[0]))
            return 77
        bad = [k for k in range(RUNS)
               if dosxrun.dosrun.readfile(os.path.join(tools, 'O%03d.TXT' % k))
               != b'x\r\n']
    if trouble or bad:
        print('FAIL %s; %d of %d files without the line'
              % (trouble or 'the session ended', len(bad), RUNS))
        return 1
    print('ok   %d programs ended with their output in a file' % RUNS)
    return 0


if __name__ == '__main__':
    sys.exit(main())
