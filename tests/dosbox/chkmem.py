#!/usr/bin/env python3
"""Under DOS, KESPCHK.COM on scripts of growing length. It holds the
whole script and a record per line in the far memory DOS gives it (about
600 KiB under DOSBox's defaults, 480 KiB on FreeDOS's boot floppy): a
script of 6,000 lines is checked whole, and each larger one ends with one message alone on standard
error, status 2 (trouble) and no output: "Memory allocation error." where
its records do not fit, "too large a script." where its text alone does
not; and the next program in the session still runs.

    chkmem.py build/KESPCHK.COM [--dos freedos]

The scripts name files that are not there: every line is a first copy,
so a script that fits comes back as it went in, status 0.
"""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dosmods  # noqa: E402
import dosrun  # noqa: E402

dos, ARGV = dosmods.pick(sys.argv)
import fatimg  # noqa: E402

SUMMARY = (b'\r\nrem File(s)           0       to          0\r\n'
           b'\r\nrem Size              0 bytes to          0 bytes\r\n'
           b'rem            (      0k)     to   (      0k)\r\n')
NOMEM = b'Memory allocation error.\r\n'

# (lines, fits): 36 bytes of text and a 36-byte record a line.
CASES = [
    (6000, True),    # about 420 KiB of text and records
    (12000, False),  # text and records over the far memory
    (20000, False),  # the text alone over it
]

TALLY = dos.Tally(verbose=False)
check = TALLY.check


def script(n):
    return b''.join(b'rem del C:\\WORK\\D%04d\\README.TXT\r\n' % i
                    for i in range(n)) + SUMMARY


def main():
    if len(ARGV) != 2:
        print('usage: chkmem.py KESPCHK.COM')
        return 2
    kespchk = ARGV[1]
    runcom = dos.launcher(kespchk)
    if runcom is None:
        return 77
    with tempfile.TemporaryDirectory(prefix='kesp-chkmem-') as tmp:
        tools = os.path.join(tmp, 'y')
        os.mkdir(tools)
        shutil.copy(kespchk, os.path.join(tools, 'KESPCHK.COM'))
        shutil.copy(runcom, os.path.join(tools, 'RUN.COM'))
        fatimg.Image(os.path.join(tmp, 'C.img'))
        jobs = []
        for k, (n, _) in enumerate(CASES):
            with open(os.path.join(tools, 'S%d.BAT' % k), 'wb') as f:
                f.write(script(n))
            jobs.append(('KESPCHK.COM', b' %s:\\S%d.BAT' % (dos.TOOLS.encode(), k)))
        # Once more a script that fits: the runs before left DOS sound.
        jobs.append(('KESPCHK.COM', b' %s:\\S0.BAT' % dos.TOOLS.encode()))
        trouble, results = dos.run_jobs(tmp, tools, 'C', ['c:'], jobs)
        check(trouble is None, 'DOS run', trouble or '')
        for (n, fits), (status, out, err) in zip(CASES + CASES[:1], results):
            what = '%d lines' % n
            if fits:
                check(status == 0 and err == b'', what + ': status 0, no message',
                      'status %s, stderr %r' % (status, err))
                check(out == script(n), what + ': the script back as it was',
                      '%d bytes of %d' % (len(out), len(script(n))))
            else:
                big = b'%s:\\S%d.BAT: too large a script.\r\n' % (dos.TOOLS.encode(),
                                                                CASES.index((n, fits)))
                check(status == 2 and err in (NOMEM, big),
                      what + ': status 2, ' + NOMEM.decode().strip() + ' or too large',
                      'status %s, stderr %r' % (status, err))
                check(out == b'', what + ': no output', '%d bytes' % len(out))
    return TALLY.finish()


if __name__ == '__main__':
    sys.exit(main())
