#!/usr/bin/env python3
"""One host folder mounted twice in DOSBox (mount c DIR, mount e DIR):
KESP.COM writes its script for C:\\ and E:\\, where every file is a later
copy of itself, true names, sizes, dates and bytes all agreeing. KESPCHK.COM
must keep every such line ("one folder seen through two drives") and leave
no file of its probe behind; the checked script, run by DOSBox's shell,
must delete nothing there. A third drive, D:, a folder of its own with a
true copy, shows that a later copy in another folder is still proved and
deleted.

Then a name with a blank, written straight into a directory entry of a
floppy image: KESPCHK.COM keeps "    del C:\\BACKUP\\READ ME.TXT" (a name
the interpreter would split, which DEL could take for C:\\BACKUP\\READ and
ME.TXT), and its script, run by the shell, leaves every file there.

    probetest.py build/KESP.COM build/KESPCHK.COM
"""

import os
import sys
import tempfile

import dosrun
import fatimg
from checks import files_in, lay

TALLY = dosrun.Tally(verbose=False)
check = TALLY.check

SHARED = {'A.TXT': b'alpha\r\n', 'B.TXT': b'bravo\r\n', 'SUB\\C.TXT': b'charlie\r\n'}
OWN = {'B.TXT': b'bravo\r\n'}  # D:'s own folder: a true later copy


def session(tmp, tools, share, own, lines):
    """DOSBox with the harness drive, C: and E: on one folder and D: on
    another, then these lines."""
    mounts = ['mount %s %s' % (dosrun.TOOLS.lower(), tools), 'mount c %s' % share,
              'mount e %s' % share, 'mount d %s' % own]
    return dosrun.dosbox(mounts + lines, tmp)


def job(tools, k, prog, tail):
    names = [b'%s:\\%s%d.TXT' % (dosrun.TOOLS.encode(), n, k) for n in (b'OUT', b'ERR', b'STATE')]
    with open(os.path.join(tools, 'JOB%d.TXT' % k), 'wb') as f:
        f.write(b'\r\n'.join(names + [b'%s:\\%s' % (dosrun.TOOLS.encode(), prog), tail]) + b'\r\n')
    return '%s:\\RUN.COM %s:\\JOB%d.TXT' % (dosrun.TOOLS, dosrun.TOOLS, k)


def result(tools, k):
    status, _, notes = dosrun.read_state(os.path.join(tools, 'STATE%d.TXT' % k))
    return (status, notes, dosrun.readfile(os.path.join(tools, 'OUT%d.TXT' % k)),
            dosrun.readfile(os.path.join(tools, 'ERR%d.TXT' % k)))


SPLIT = (b'rem del C:\\KEEP\\READ ME.TXT\r\n    del C:\\BACKUP\\READ ME.TXT\r\n\r\n'
         b'rem File(s)           2       to          1\r\n\r\n'
         b'rem Size             14 bytes to          7 bytes\r\n'
         b'rem            (      0k)     to   (      0k)\r\n')
SPLIT_CHECKED = (b'rem del C:\\KEEP\\READ ME.TXT\r\n'
                 b'rem kept C:\\BACKUP\\READ ME.TXT (a name the interpreter would split)\r\n\r\n'
                 b'rem File(s)           0       to          0\r\n\r\n'
                 b'rem Size              0 bytes to          0 bytes\r\n'
                 b'rem            (      0k)     to   (      0k)\r\n')


def split_name(tmp, tools):
    img = os.path.join(tmp, 'C.img')
    disk = fatimg.Image(img)
    for d in ('KEEP', 'BACKUP'):
        disk.mkdir([d])
        disk.addfile([d, 'READXME.TXT'], b'same\r\n')
        disk.patch([d, 'READXME.TXT'], name=b'READ ME.TXT', date=0x2000, time=0x6000)
    disk.addfile(['ME.TXT'], b'only copy\r\n')
    with open(os.path.join(tools, 'DUPS.BAT'), 'wb') as f:
        f.write(SPLIT)
    trouble, [(status, checked, err)] = dosrun.run_jobs(
        tmp, tools, 'C', ['c:'], [('KESPCHK.COM', b' %s:\\DUPS.BAT' % dosrun.TOOLS.encode())])
    check(trouble is None, 'KESPCHK.COM run on the blank name', trouble or '')
    check(status == 1 and checked == SPLIT_CHECKED and
          err == b'1 of 1 later copies kept: 1 with a name the interpreter would split.\r\n',
          'KESPCHK.COM keeps the line whose name holds a blank',
          'status %s %r %r' % (status, checked, err))
    with open(os.path.join(tools, 'CHECKED.BAT'), 'wb') as f:
        f.write(checked)
    trouble = dosrun.shell(['c:', 'call %s:\\CHECKED.BAT' % dosrun.TOOLS], tmp, tools, 'C')
    check(trouble is None, 'CHECKED.BAT run on the blank name', trouble or '')
    with open(img, 'rb') as f:
        raw = bytearray(f.read())
    copies = []
    for d in ('KEEP', 'BACKUP'):
        try:
            disk.find(raw, [d, b'READ ME.TXT'])  # the raw entry, blank and all
            copies.append(d)
        except RuntimeError:
            pass
    left = dosrun.image_file(img, 'ME.TXT')
    check(left == b'only copy\r\n' and copies == ['KEEP', 'BACKUP'],
          'CHECKED.BAT leaves C:\\ME.TXT and both copies',
          'ME.TXT %r, READ ME.TXT in %s' % (left, copies))


def main():
    if len(sys.argv) != 3:
        print('usage: probetest.py KESP.COM KESPCHK.COM')
        return 2
    kesp, kespchk = sys.argv[1:]
    runcom = dosrun.launcher(kesp)
    if runcom is None:
        return 77
    with tempfile.TemporaryDirectory(prefix='kesp-probe-') as tmp:
        tools = dosrun.tools_dir(tmp, kesp, runcom, kespchk)
        share, own = os.path.join(tmp, 'share'), os.path.join(tmp, 'own')
        lay(share, SHARED)
        lay(own, OWN)
        # KESP.COM, then KESPCHK.COM on its script, in one session (DOSBox's
        # caches of each drive's folders as they would be).
        lines = [job(tools, 0, b'KESP.COM', b' C:\\ E:\\ D:\\'),
                 job(tools, 1, b'KESPCHK.COM', b' %s:\\OUT0.TXT' % dosrun.TOOLS.encode())]
        trouble = session(tmp, tools, share, own, lines)
        check(trouble is None, 'KESP.COM and KESPCHK.COM run', trouble or '')
        status, notes, script, err = result(tools, 0)
        check(status == 0 and not err, 'KESP.COM status 0', 'status %s %s %r' % (status, notes, err))
        dels = [l for l in script.split(b'\r\n') if l.startswith(b'    del ')]
        check(len(dels) == len(SHARED) + len(OWN),
              'KESP.COM lists each file seen through E: (and D:\\B.TXT) as a later copy',
              script.decode('latin-1'))
        status, notes, checked, err = result(tools, 1)
        kept = [l for l in checked.split(b'\r\n') if l.startswith(b'rem kept ')]
        passed = [l for l in checked.split(b'\r\n') if l.startswith(b'    del ')]
        check(status == 1, 'KESPCHK.COM status 1', 'status %s %s %r' % (status, notes, err))
        check(len(kept) == len(SHARED) and all(
            l.endswith(b' (one folder seen through two drives)') for l in kept),
            'KESPCHK.COM keeps every line of the one folder',
            checked.decode('latin-1'))
        check(passed == [b'    del D:\\B.TXT'], 'KESPCHK.COM passes the copy in a folder of its own',
              checked.decode('latin-1'))
        check(err == b'%d of %d later copies kept: %d in folders seen through two drives.\r\n'
              % (len(SHARED), len(SHARED) + 1, len(SHARED)),
              'KESPCHK.COM counts them', repr(err))
        check(files_in(share) == SHARED,
              'the probe leaves no file in the folder', ', '.join(sorted(files_in(share))))

        with open(os.path.join(tools, 'CHECKED.BAT'), 'wb') as f:
            f.write(checked)
        trouble = session(tmp, tools, share, own, ['c:', 'call %s:\\CHECKED.BAT' % dosrun.TOOLS])
        check(trouble is None, 'CHECKED.BAT run', trouble or '')
        check(files_in(share) == SHARED,
              'CHECKED.BAT deletes nothing in the one folder: every file intact',
              ', '.join(sorted(files_in(share))))
        check(files_in(own) == {}, 'CHECKED.BAT deletes the true later copy on D:',
              ', '.join(sorted(files_in(own))))
        split_name(tmp, tools)
    return TALLY.finish()


if __name__ == '__main__':
    sys.exit(main())
