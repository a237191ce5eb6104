#!/usr/bin/env python3
"""Ctrl-Break typed at KESP.COM's prompt on FreeDOS: the keyboard's break
(INT 1Bh) reaches the program's own INT 23h handler through the kernel, as
a typed Ctrl-C does in the golden case key-ctrlc, with the same outcome:
status 1, the whole lines so far, no summary, the start drive and each
drive's directory current again, "^C" after the prompt.

    ctrlbreak.py build/KESP.COM
"""

import os
import sys

import fdrun

HERE = os.path.dirname(os.path.abspath(__file__))

golden = fdrun.golden
CASE = os.path.join(os.path.dirname(HERE), 'cases', 'key-ctrlc.case')


def main():
    case = golden.parse_case(CASE)
    try:
        result = fdrun.run(case, sys.argv[1], breakkey='ctrl-pause')
    except golden.Skip as e:
        print('SKIP: %s' % e)
        return 77
    return golden.report(case, result, 'Ctrl-Break at the prompt: the case key-ctrlc\'s '
                         'outcome', crlf=True)


if __name__ == '__main__':
    sys.exit(main())
