#!/usr/bin/env python3
"""End to end under DOSBox: KESP.COM writes its script for two drives, the
DOSBox shell runs the script on the same disks, and the disks read back with
mtools must hold every first copy and every unique file byte for byte, and
none of the later copies.

    scriptrun.py build/KESP.COM

The tree is the worked example (C:\\WORK\\A, C:\\WORK\\B, D:\\) plus names
with '%' next to the names that a script with an undoubled '%' would
delete instead (100%.TXT copies beside a unique 100.TXT), and unique files.
"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dosrun  # noqa: E402
import fatimg  # noqa: E402

DATE = dosrun.golden.date_word('1994-06-01')

# (drive, path, contents, time word, kept). Same name: same size, date and
# time; copies hold the same bytes, unique files their own.
README = b'read me first\r\n'
XDAT = bytes(range(256)) * 3
PCT = b'percent copy\r\n'
FILES = [
    ('C', 'WORK\\A\\README.TXT', README, 0x6000, True),
    ('C', 'WORK\\A\\100%.TXT', PCT, 0x6100, True),
    ('C', 'WORK\\A\\ONLY.TXT', b'only in A\r\n', 0x6200, True),
    ('C', 'WORK\\A\\SUB\\X.DAT', XDAT, 0x6300, True),
    ('C', 'WORK\\B\\README.TXT', README, 0x6000, False),
    ('C', 'WORK\\B\\X.DAT', XDAT, 0x6300, False),
    ('C', 'WORK\\B\\100%.TXT', PCT, 0x6100, False),
    ('C', 'WORK\\B\\100.TXT', b'unique 100\r\n', 0x6400, True),
    # Same name and size as A's README.TXT, another time: no copy.
    ('C', 'WORK\\B\\SUB\\README.TXT', b'read me later\r\n', 0x6500, True),
    ('C', 'WORK\\P%Q\\100%.TXT', PCT, 0x6100, False),
    ('C', 'WORK\\P%Q\\100.TXT', b'another 100\r\n', 0x6600, True),
    ('C', 'KEEP.TXT', b'outside the walked tree\r\n', 0x6700, True),
    ('D', 'README.TXT', README, 0x6000, False),
    ('D', '100.TXT', b'unique on D\r\n', 0x6800, True),
    ('D', '100%.TXT', PCT, 0x6100, False),
]
ARGS = b' C:\\WORK D:\\'

passed = failed = 0


def check(ok, what, detail=''):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print('FAIL %s%s' % (what, '\n  ' + detail if detail else ''))


def build(tmp):
    imgs = {d: fatimg.Image(os.path.join(tmp, d + '.img')) for d in 'CD'}
    for drive, path, data, _, _ in FILES:
        names = path.split('\\')
        for i in range(1, len(names)):
            imgs[drive].mkdir(names[:i])
        imgs[drive].addfile(names, data)
    for drive, path, data, time, _ in FILES:
        imgs[drive].patch(path.split('\\'), date=DATE, time=time)


def files_on(img):
    """{path: bytes} of every file on an image, read back with mtools."""
    out = fatimg.mtools('mdir', '-/', '-b', '-i', img, '::')
    found = {}
    for line in out.decode('latin-1').splitlines():
        line = line.strip()
        if not line.startswith('::/') or line.endswith('/'):
            continue
        path = line[3:]
        p = subprocess.run(['mtype', '-i', img, '::/' + path], env=fatimg.ENV,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if p.returncode == 0:  # directories give no contents
            found[path.replace('/', '\\').upper()] = p.stdout
    return found


def main():
    if len(sys.argv) != 2:
        print('usage: scriptrun.py KESP.COM')
        return 2
    kesp = sys.argv[1]
    try:
        dosrun.need_tools()
        runcom = dosrun.runcom_path(kesp)
    except dosrun.Skip as e:
        print('SKIP: %s' % e)
        return 77
    with tempfile.TemporaryDirectory(prefix='kesp-script-') as tmp:
        tools = dosrun.tools_dir(tmp, kesp, runcom)
        build(tmp)
        trouble, status, _, script, err = dosrun.run_job(
            tmp, tools, 'CD', ['c:'], ARGS, out='DEL.BAT')
        check(trouble is None, 'KESP.COM run', trouble or '')
        check(status == 0 and not err, 'KESP.COM status 0, nothing on stderr',
              'status %s, stderr %r' % (status, err))
        dels = [l for l in script.split(b'\r\n') if l.startswith(b'    del ')]
        check(len(dels) == sum(not f[4] for f in FILES),
              'one later-copy line per copy', script.decode('latin-1'))

        # The script, run by DOSBox's own shell on the same disks.
        trouble = dosrun.dosbox(dosrun.mount_lines('CD', tmp, tools)
                                + ['c:', 'call y:\\del.bat'], tmp)
        check(trouble is None, 'DEL.BAT run', trouble or '')

        left = {}
        for d in 'CD':
            for path, data in files_on(os.path.join(tmp, d + '.img')).items():
                left[d + ':\\' + path] = data
        for drive, path, data, _, kept in FILES:
            name = drive + ':\\' + path
            if kept:
                check(left.get(name) == data, 'kept intact: ' + name,
                      'missing' if name not in left else 'contents differ')
            else:
                check(name not in left, 'deleted: ' + name)
        known = {d + ':\\' + p for d, p, _, _, _ in FILES}
        extra = sorted(set(left) - known)
        check(not extra, 'no other files', ', '.join(extra))
    print('%d passed, %d failed' % (passed, failed))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
