#!/usr/bin/env python3
"""Whether DOSBox's DOS takes a Ctrl-C typed at a character read as a
break. BRK.COM sets its own INT 23h handler, then reads a key with 0Ch
AL=08h (the read KESP.COM answers its prompt with) and one with 0Ch AL=01h;
RUN.COM types Ctrl-C, then x, at each. DOS breaks when the handler runs
and the read goes on to the x.

    breaktest.py build/BRK.COM

DOSBox 0.74 never breaks here: each read returns the Ctrl-C as the key
03h and the handler never runs. That is why the case of a Ctrl-C at the
prompt (key-ctrlc) runs on the sim only: under DOSBox KESP.COM reads 03h
as a key that is no answer and asks again. The test asserts what DOSBox
does, so that a DOSBox that breaks fails it, and the case can run there.
"""

import os
import sys
import tempfile

import dosrun

golden = dosrun.golden

CASE = b"""drives C
answer ctrl-c x ctrl-c x
status 0
--- stdout
8h 3 nobreak
1h 3 nobreak
"""


def main():
    with tempfile.TemporaryDirectory(prefix='kesp-brk-') as tmp:
        path = os.path.join(tmp, 'brk.case')
        with open(path, 'wb') as f:
            f.write(CASE)
        case = golden.parse_case(path)
        try:
            result = dosrun.run(case, sys.argv[1], ctrlc=True)
        except golden.Skip as e:
            print('SKIP: %s' % e)
            return 77
    return golden.report(case, result, 'DOSBox reads Ctrl-C at 0Ch/08h and 0Ch/01h as key '
                         '03h, no break', crlf=True)


if __name__ == '__main__':
    sys.exit(main())
