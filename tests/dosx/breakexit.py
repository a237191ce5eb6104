#!/usr/bin/env python3
"""Whether DOSBox-X lets a program end itself from its INT 23h handler.
BRKEXIT.COM's handler ends the program with status 5 (4Ch), as KESP.COM's
ends it with 1; RUN.COM types a Ctrl-C at its 0Ch/08h read.

    breakexit.py build/BRKEXIT.COM

DOS takes the break, and the parent (RUN.COM) gets status 5. DOSBox-X
(emulators 8.4.2) takes the break but then ends the parent too, at once:
RUN.COM records nothing (from DOSBox-X's shell the status comes back as
0, not 5). A handler that returns (IRET, or RETF with the carry clear)
goes on, and one that returns with RETF and the carry set ends the
program alone, as DOS does. The test skips while DOSBox-X does so, with
that reason: it is why a Ctrl-C answer under dosxrun is the break RUN.COM
takes at the read, as under DOSBox. It fails on any other outcome.
"""

import sys
import tempfile

import dosxrun

dosrun = dosxrun.dosrun

FAULT = ('DOSBox-X ends the parent with a program that ends itself from its '
         'INT 23h handler: RUN.COM recorded nothing')


def main():
    prog = sys.argv[1]
    runcom = dosxrun.launcher(prog)
    if runcom is None:
        return 77
    with tempfile.TemporaryDirectory(prefix='kesp-brkexit-') as tmp:
        tools = dosxrun.tools_dir(tmp, prog, runcom)
        trouble, status, state, out, err = dosxrun.run_job(
            tmp, tools, '', ['y:'], b'', answers=[dosrun.key_word('ctrl-c')],
            timeout=dosxrun.KEYTIMEOUT)
    if status == 5:
        print('ok   the handler ended the program with status 5; the parent went on')
        return 0
    if status is None and state is not None and state['current'] is None:
        print('SKIP: %s (%s)' % (FAULT, trouble))
        return 77
    print('FAIL status %s, state %r, trouble %s, stdout %r, stderr %r'
          % (status, state, trouble, out, err))
    return 1


if __name__ == '__main__':
    sys.exit(main())
