#!/usr/bin/env python3
"""Under DOS, KESPCHK.COM on the largest scripts KESP.COM writes there. A
script file's text stays in the file (read again, not kept) and a line
costs a 22-byte record in the far memory DOS gives, or in extended memory
where the XMS driver gives a block: KESPCHK.COM checks a script of as many
lines as KESP.COM lists files on that machine (24,000 on DOSBox, 19,500 on
FreeDOS's boot floppy, 500,000 on DOSBox-X with its XMS). A script just
over what fits ends with one message alone on standard error, the way to
check it in parts, status 2 and no output; the next program in the
session still runs.

    chkmem.py build/KESPCHK.COM [--dos freedos|dosx]

The script that fits is KESP's own form over files that exist on a FAT16
hard disk C: (groups of a first copy in Dnnnn and its true copy in Knnnn,
empty files of one time), so that every later copy is looked up, opened
and proved: it comes back as it went in, status 0. On DOSBox-X the groups
are fewer (GROUPS_DOSX) and first copies of files that are not there fill
the script up to its length: a tree of half a million files would take
the emulator hours.
"""

import os
import sys
import tempfile

import dosmods

dos, ARGV = dosmods.pick(sys.argv)
import manyfiles  # noqa: E402

PER_DIR = 300
GROUPS_DOSX = 5000
# Lines of the script that fits and of the one just over, by runner: past
# the 22 bytes a line of the far block (free paragraphs less the
# program's), or of the driver's extended memory.
SIZES = {'dosrun': (24005, 27000), 'fdrun': (19505, 20500), 'dosxrun': (500005, 700000)}

TALLY = dos.Tally(verbose=False)
check = TALLY.check


def summary(listed, kept):
    return (b'\r\nrem File(s)  %10d       to %10d\r\n'
            b'\r\nrem Size              0 bytes to          0 bytes\r\n'
            b'rem            (      0k)     to   (      0k)\r\n' % (listed, kept))


def name(i):
    return 'F%06d.TXT' % i


def tree_script(lines, groups):
    """(the directories of drive C, the script): groups pairs of lines,
    then first copies of files not there up to lines in all."""
    dirs = []
    for d in range(-(-groups // PER_DIR)):
        names = [name(i) for i in range(d * PER_DIR, min(groups, (d + 1) * PER_DIR))]
        dirs.append(('D%04d' % d, names))
    dirs += [('K' + d[1:], names) for d, names in dirs]
    out = []
    for i in range(groups):
        d = i // PER_DIR
        out.append(b'rem del C:\\D%04d\\%s\r\n    del C:\\K%04d\\%s\r\n'
                   % (d, name(i).encode(), d, name(i).encode()))
    for i in range(lines - 5 - 2 * groups):
        out.append(b'rem del C:\\GONE\\G%05d\\%s\r\n' % (i // 1000, name(i).encode()))
    return dirs, b''.join(out) + summary(2 * groups, groups)


def over_script(lines):
    return b''.join(b'rem del C:\\WORK\\D%05d\\README.TXT\r\n' % i
                    for i in range(lines - 5)) + summary(0, 0)


def main():
    if len(ARGV) != 2:
        print('usage: chkmem.py KESPCHK.COM [--dos freedos|dosx]')
        return 2
    kespchk = ARGV[1]
    runcom = dos.launcher(kespchk)
    if runcom is None:
        return 77
    fits, over = SIZES[dos.__name__]
    groups = GROUPS_DOSX if dos.__name__ == 'dosxrun' else (fits - 5) // 2
    with tempfile.TemporaryDirectory(prefix='kesp-chkmem-') as tmp:
        tools = dos.tools_dir(tmp, None, runcom, kespchk)
        dirs, big = tree_script(fits, groups)
        image = os.path.join(tmp, 'C.img')
        manyfiles._hdimage(image, dirs)
        small = tree_script(12, 2)[1]
        scripts = [('BIG.BAT', big), ('OVER.BAT', over_script(over)), ('SMALL.BAT', small)]
        for nm, text in scripts:
            with open(os.path.join(tools, nm), 'wb') as f:
                f.write(text)
        t = dos.TOOLS.encode()
        jobs = [('KESPCHK.COM', b' %s:\\%s' % (t, nm.encode())) for nm, _ in scripts]
        # DOSBox without its XMS driver; FreeDOS's floppy has none.
        kw = {'conf': {'xms': False}} if dos.__name__ == 'dosrun' else {}
        trouble, results = dos.run_jobs(tmp, tools, (), ['imgmount c %s -t hdd' % image, 'c:'],
                                        jobs, timeout=3600, **kw)
        check(trouble is None, 'DOS run', trouble or '')
        (bs, bout, berr), (os_, oout, oerr), (ss, sout, serr) = results
        what = '%d lines, %d groups' % (fits, groups)
        check(bs == 0 and berr == b'', what + ': status 0, no message',
              'status %s, stderr %r' % (bs, berr[:200]))
        check(bout == big, what + ': every copy proved, the script back as it was',
              '%d bytes of %d' % (len(bout), len(big)))
        msg = (b'%s:\\OVER.BAT: too large a script for the memory here; check it in parts: '
               b'run kesp on fewer paths at a time.\r\n' % t)
        check(os_ == 2 and oerr == msg, '%d lines: status 2, the way to check it in parts' % over,
              'status %s, stderr %r' % (os_, oerr[:200]))
        check(oout == b'', '%d lines: no output' % over, '%d bytes' % len(oout))
        check(ss == 0 and serr == b'' and sout == small, 'a small script after them: checked',
              'status %s, stderr %r' % (ss, serr[:200]))
    return TALLY.finish()


if __name__ == '__main__':
    sys.exit(main())
