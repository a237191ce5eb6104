#!/usr/bin/env python3
"""The start-up's split of the command tail under DOS: tails written in
other ways than one blank between words must give the same arguments, so
the worked example's case must come out the same.

    tailtest.py build/KESP.COM [--dos freedos]
"""

import os
import sys

import dosmods
import dosrun

HERE = os.path.dirname(os.path.abspath(__file__))

dos, ARGV = dosmods.pick(sys.argv)

golden = dosrun.golden
CASE = os.path.join(os.path.dirname(HERE), 'cases', 'list-worked.case')

# Each tail stands for the two arguments C:\WORK and D:\ .
TAILS = [
    b'\t  C:\\WORK \t D:\\   ',      # blanks and tabs, before, between, after
    b' "C:\\WORK" "D:\\"',          # quoted; no backslash escapes before "
    b' C:\\WO"RK"   "D":\\',        # quotes inside a word join with the rest
    b'C:\\WORK D:\\',               # no leading blank
]


def main():
    kesp = ARGV[1]
    case = golden.parse_case(CASE)
    passed = failed = 0
    for tail in TAILS:
        try:
            result = dos.run(case, kesp, tail=tail)
        except golden.Skip as e:
            print('SKIP: %s' % e)
            return 77
        problems = golden.compare(case, *result, crlf=True)
        if problems:
            failed += 1
            print('FAIL tail %r' % tail)
            for p in problems:
                print('  ' + p.replace('\n', '\n  '))
        else:
            passed += 1
    print('%d passed, %d failed' % (passed, failed))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
