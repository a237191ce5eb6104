#!/usr/bin/env python3
"""Two drive letters for one folder under Wine (dosdevices d: and e: both
links to one host directory), as a second drive letter or a mapped share
of a local folder shows one on Windows: kesp.exe writes its script for D:\\
and E:\\, where each file is a later copy of itself. kespchk.exe must keep
every such line, whatever the file IDs say (Wine may give both paths one
ID, "the same file as line N", or not, when its probe must say "one
folder seen through two drives"), and leave no file of its probe behind;
the checked script, run by Wine's cmd, must delete nothing there. F:, a
folder of its own with a true copy, shows that a later copy in another
folder is still proved and deleted.

    probetest.py KESP_EXE KESPCHK_EXE
"""

import os
import re
import subprocess
import sys
import tempfile

import winelib
from checks import Tally, files_in, lay

TALLY = Tally()
check = TALLY.check

SHARED = {'a.txt': b'alpha\r\n', 'b.txt': b'bravo\r\n', 'sub\\c.txt': b'charlie\r\n'}
OWN = {'b.txt': b'bravo\r\n'}
KEPT = re.compile(rb'^rem kept [DE]:\\\S+ \((one folder seen through two drives|'
                  rb'the same file as line \d+)\)$')


def run(top, argv, cwd):
    try:
        return winelib.run(top, argv, cwd=cwd)
    except subprocess.TimeoutExpired:
        check(False, '%s finishes' % argv[0], 'timed out')
        return None


def main():
    if len(sys.argv) != 3:
        print('usage: probetest.py KESP_EXE KESPCHK_EXE')
        return 2
    kesp, kespchk = (os.path.abspath(p) for p in sys.argv[1:])
    folder = os.environ.get('KESP_WINE_FOLDER') or os.path.dirname(kesp)
    with tempfile.TemporaryDirectory(prefix='kesp-winprobe-') as tmp:
        tmp = os.path.realpath(tmp)
        share, own, s = (os.path.join(tmp, n) for n in ('share', 'own', 's'))
        lay(share, SHARED)
        lay(own, OWN)
        os.mkdir(s)
        try:
            winelib.wine()
            with winelib.prefix(folder, {'d': share, 'e': share, 'f': own, 's': s}) as top:
                r = run(top, [kesp, 'D:\\', 'E:\\', 'F:\\'], s)
                if r is None:
                    return TALLY.finish()
                script = r.stdout
                check(r.returncode == 0, 'kesp.exe status 0', 'status %d' % r.returncode)
                dels = [l for l in script.split(b'\r\n') if l.startswith(b'    del ')]
                check(len(dels) == len(SHARED) + len(OWN),
                      'kesp.exe lists each file seen through E: (and F:\\b.txt) as a later copy',
                      script.decode('latin-1'))
                with open(os.path.join(s, 'DUPS.BAT'), 'wb') as f:
                    f.write(script)
                r = run(top, [kespchk, 'S:\\DUPS.BAT'], s)
                if r is None:
                    return TALLY.finish()
                checked = r.stdout
                lines = checked.split(b'\r\n')
                kept = [l for l in lines if l.startswith(b'rem kept ')]
                passed = [l for l in lines if l.startswith(b'    del ')]
                check(r.returncode == 1, 'kespchk.exe status 1',
                      'status %d: %r' % (r.returncode, r.stderr))
                check(len(kept) == len(SHARED) and all(KEPT.match(l) for l in kept),
                      'kespchk.exe keeps every line of the one folder', checked.decode('latin-1'))
                print('     kept as: %s' % ', '.join(sorted({
                    KEPT.match(l).group(1).decode() for l in kept if KEPT.match(l)})))
                check(passed == [b'    del F:\\b.txt'],
                      'kespchk.exe passes the copy in a folder of its own', checked.decode('latin-1'))
                check(files_in(share) == SHARED, 'the probe leaves no file in the folder',
                      ', '.join(sorted(files_in(share))))
                with open(os.path.join(s, 'CHECKED.BAT'), 'wb') as f:
                    f.write(checked)
                r = run(top, ['cmd', '/c', 'S:\\CHECKED.BAT'], s)
                check(r is not None and r.returncode == 0, 'cmd runs CHECKED.BAT')
                check(files_in(share) == SHARED,
                      'CHECKED.BAT deletes nothing in the one folder: every file intact',
                      ', '.join(sorted(files_in(share))))
                check(files_in(own) == {}, 'CHECKED.BAT deletes the true later copy on F:',
                      ', '.join(sorted(files_in(own))))
        except winelib.NoWine as e:
            print('skipped: %s' % e)
            return 77
    return TALLY.finish()


if __name__ == '__main__':
    sys.exit(main())
