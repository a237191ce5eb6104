#!/usr/bin/env python3
"""No document and no test names a script DEL.BAT.

Typed at the DOS prompt, DEL.BAT runs the shell's own DEL on ".BAT",
which deletes every .BAT file of the directory, so no example may give
the script that name. The files read: README.md, everything under doc/
and every text file under tests/. A use is the name (in any case) as a
redirection's target (> DEL.BAT), as an argument of one of the programs
(KESPCHK DEL.BAT, after any options), as the last part of a path (C:\\DEL.BAT, Y:\\\\del.bat),
as a quoted name ('DEL.BAT'), or typed alone on a line; the sentence that
says why not to use it names it in none of those ways.

    names_test.py SOURCE_DIR
"""

import os
import re
import sys

import checks

NAME = r'del\.bat\b'
USES = re.compile('|'.join([
    r'>\s*"?' + NAME,                                    # > DEL.BAT
    # KESPCHK DEL.BAT, kesprun -n del.bat: an argument, after any options
    r'\bkesp(?:chk|run)?(?:\.com|\.exe)?(?:[ \t]+[-/]\S*)*[ \t]+["\']?' + NAME,
    r'[\\/:]' + NAME,                                    # C:\DEL.BAT
    r'["\']' + NAME + r'["\']',                          # 'DEL.BAT'
    r'^[ \t]*(?:[a-z]:\\?>)?[ \t]*(?:call[ \t]+)?' + NAME + r'[ \t]*$',  # DEL.BAT typed
]), re.I | re.M)

# What the pattern must and must not take, so that a change to it that
# lets a use through fails here first.
USED = ['KESP C:\\ A:\\ > DEL.BAT', 'kesp ~/photos >del.bat', 'KESPCHK DEL.BAT > CHECKED.BAT',
        'build/kespchk Del.Bat', 'kesprun -n del.bat', 'arg C:\\DEL.BAT', '--- file C:\\DEL.BAT',
        "path = os.path.join(top, 'DEL.BAT')", "['cmd', '/c', 'D:\\\\del.bat']",
        'C:\\>DEL.BAT', '  DEL.BAT', 'call y:\\DEL.BAT', 'kesp.exe D:\\ > "del.bat"']
NOT_USED = ['Do not call the script DEL.BAT, nor after any other command that',
            'prompt, the name DEL.BAT runs the shell\'s own DEL command on ".BAT"',
            'never DEL.BAT or the name of another command the shell knows itself',
            'KESP C:\\ A:\\ > DUPS.BAT', 'KESPCHK DUPS.BAT > CHECKED.BAT', 'MODEL.BAT',
            'kesp C:\\ > DUPS.BAT, never DEL.BAT:',
            'On DOS, typing `DEL.BAT` at the prompt runs COMMAND.COM\'s own DEL']

TEXT = ('.1', '.in', '.md', '.txt', '.py', '.case', '.cpp', '.h', '.sh', '.cmake',
        '.fix', '.bat', '.diz', '.lsm', '.rc')


def files(top):
    yield os.path.join(top, 'README.md')
    for sub in ('doc', 'tests'):
        for folder, dirs, names in os.walk(os.path.join(top, sub)):
            dirs[:] = sorted(d for d in dirs if d != '__pycache__')
            for n in sorted(names):
                if n.lower().endswith(TEXT) or sub == 'doc':
                    yield os.path.join(folder, n)


def uses(text):
    """(line number, line) of each use of the name in text."""
    out = []
    for m in USES.finditer(text):
        n = text.count('\n', 0, m.start()) + 1
        out.append((n, text.split('\n')[n - 1].strip()))
    return out


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    top = sys.argv[1]
    t = checks.Tally(verbose=True)
    missed = [s for s in USED if not uses(s)]
    taken = [s for s in NOT_USED if uses(s)]
    t.check(not missed and not taken, 'the pattern takes each use, and no mention',
            'not taken: %s\ntaken: %s' % (missed, taken))
    me = os.path.abspath(__file__)
    found = []
    count = 0
    for path in files(top):
        if os.path.abspath(path) == me:
            continue
        try:
            with open(path, encoding='utf-8', errors='replace') as f:
                text = f.read()
        except FileNotFoundError:
            continue
        count += 1
        found += ['%s:%d: %s' % (os.path.relpath(path, top), n, line)
                  for n, line in uses(text)]
    t.check(count > 50 and not found,
            'no script named DEL.BAT in %d documents and tests' % count, '\n'.join(found))
    return t.finish()


if __name__ == '__main__':
    sys.exit(main())
