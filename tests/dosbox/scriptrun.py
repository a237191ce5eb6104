#!/usr/bin/env python3
"""End to end under DOSBox: KESP.COM writes its script for two drives, the
DOSBox shell runs the script on the same disks, and the disks read back with
mtools must hold every first copy and every unique file byte for byte, and
none of the later copies.

Some later copies are false ones: same name, size, date and time as their
first copy, other bytes; kesp's script deletes them with the rest.
KESPCHK.COM, run on the same script, must write it again with every later
copy it cannot prove byte for byte as a "rem kept PATH (REASON)" line, the
summary counting only what still deletes, and end with status 1 and "N of
M later copies kept: ..." on standard error, its count by reason. Its script, run
the same way on the disks as they were, must delete the true later copies
only.

    scriptrun.py build/KESP.COM build/KESPCHK.COM [--dos freedos]

The tree is the worked example (C:\\WORK\\A, C:\\WORK\\B, D:\\) plus names
with '%' next to the names that a script with an undoubled '%' would
delete instead (100%.TXT copies beside a unique 100.TXT), and unique files.
The false copies differ at the first byte, at the last, past the first
block kespchk reads, and on the other drive; one group has more later
copies than kespchk keeps open at once, with a false one in each batch.
Once kesp has run, one first copy is deleted (its later copy is then the
only one left), one made read-only and one later copy made hidden.

DOSBox 0.74 keeps one FAT sector for all its disk images: once a file of
more than one cluster on C: has been read, one on D: is read along C:'s
chain. So every file on D: fits one cluster, which DOSBox reads without
the FAT.
"""

import os
import shutil
import subprocess
import sys
import tempfile

import dosmods
import dosrun

dos, ARGV = dosmods.pick(sys.argv)
import fatimg  # noqa: E402

DATE = dosrun.fixture.date_word('1994-06-01')

# What each file is, and whether it is there after kesp's script, and after
# kespchk's, has run.
ROLES = {
    'first': (True, True),    # a first copy
    'unique': (True, True),   # no copy of it
    'copy': (False, False),   # a true later copy
    'false': (False, True),   # a later copy with other bytes
    'head': (False, True),    # a false later copy with a true copy of its own below it
    'class': (False, False),  # that true copy of a head
    # Changed once kesp has run:
    'lost': (False, False),   # a first copy deleted
    'orphan': (False, True),  # the later copy of a lost first copy
    'rdonly': (True, True),   # a first copy made read-only: still found
    # a later copy made hidden: no ordinary file, which the shell's DEL
    # deletes or not (DEL_HIDDEN)
    'hidden': (not dos.DEL_HIDDEN, True),
}
AFTER = {'lost': 'mdel', 'rdonly': '+r', 'hidden': '+h'}


def differ(data, at):
    """data with the byte at `at` changed."""
    return data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1:]


# (drive, path, contents, time word, role). Same name: same size, date and
# time; true copies hold the same bytes, unique files their own. Every
# file on D: fits one cluster (see above).
README = b'read me first\r\n'
XDAT = bytes(range(256)) * 3
PCT = b'percent copy\r\n'
BIG = bytes((i * 7) & 0xFF for i in range(10000))  # kespchk reads 4 KiB at a time
EVEN = bytes((i * 13) & 0xFF for i in range(8192))  # two blocks exactly
NOTE = bytes(range(32, 127)) * 4
MANY = b'many copies\r\n'
RME = b'a blank in my name\r\n'
FILES = [
    ('C', 'WORK\\A\\README.TXT', README, 0x6000, 'first'),
    ('C', 'WORK\\A\\100%.TXT', PCT, 0x6100, 'first'),
    ('C', 'WORK\\A\\ONLY.TXT', b'only in A\r\n', 0x6200, 'unique'),
    ('C', 'WORK\\A\\SUB\\X.DAT', XDAT, 0x6300, 'first'),
    ('C', 'WORK\\A\\BIG.DAT', BIG, 0x6900, 'first'),
    ('C', 'WORK\\A\\EVEN.DAT', EVEN, 0x6A00, 'first'),
    ('C', 'WORK\\A\\EMPTY.TXT', b'', 0x6B00, 'first'),
    ('C', 'WORK\\A\\MANY.TXT', MANY, 0x6C00, 'first'),
    ('C', 'WORK\\A\\LOST.TXT', b'deleted too soon\r\n', 0x6D00, 'lost'),
    ('C', 'WORK\\A\\NOTE.TXT', NOTE, 0x6E00, 'rdonly'),
    ('C', 'WORK\\A\\HIDE.TXT', b'hide me\r\n', 0x6F00, 'first'),
    ('C', 'WORK\\B\\README.TXT', README, 0x6000, 'copy'),
    ('C', 'WORK\\B\\X.DAT', XDAT, 0x6300, 'copy'),
    ('C', 'WORK\\B\\100%.TXT', PCT, 0x6100, 'copy'),
    ('C', 'WORK\\B\\100.TXT', b'unique 100\r\n', 0x6400, 'unique'),
    ('C', 'WORK\\B\\BIG.DAT', BIG, 0x6900, 'copy'),
    ('C', 'WORK\\B\\EVEN.DAT', EVEN, 0x6A00, 'copy'),
    ('C', 'WORK\\B\\EMPTY.TXT', b'', 0x6B00, 'copy'),
    ('C', 'WORK\\B\\LOST.TXT', b'deleted too soon\r\n', 0x6D00, 'orphan'),
    ('C', 'WORK\\B\\NOTE.TXT', NOTE, 0x6E00, 'copy'),
    ('C', 'WORK\\B\\HIDE.TXT', b'hide me\r\n', 0x6F00, 'hidden'),
    # Same name and size as A's README.TXT, another time: no copy.
    ('C', 'WORK\\B\\SUB\\README.TXT', b'read me later\r\n', 0x6500, 'unique'),
    ('C', 'WORK\\C\\README.TXT', b'read me FIRST\r\n', 0x6000, 'false'),
    ('C', 'WORK\\C\\X.DAT', differ(XDAT, len(XDAT) - 1), 0x6300, 'false'),
    ('C', 'WORK\\C\\BIG.DAT', differ(BIG, 9000), 0x6900, 'false'),
    ('C', 'WORK\\C\\EVEN.DAT', differ(EVEN, 0), 0x6A00, 'false'),
    ('C', 'WORK\\P%Q\\100%.TXT', PCT, 0x6100, 'copy'),
    ('C', 'WORK\\P%Q\\100.TXT', b'another 100\r\n', 0x6600, 'unique'),
] + [
    # Ten later copies: more than kespchk opens at once. Two hold other
    # bytes, the same ones: the first of them stays, the other goes.
    ('C', 'WORK\\M\\%d\\MANY.TXT' % i,
     b'many COPIES\r\n' if i in (2, 9) else MANY, 0x6C00,
     {2: 'head', 9: 'class'}.get(i, 'copy')) for i in range(10)
] + [
    ('C', 'KEEP.TXT', b'outside the walked tree\r\n', 0x6700, 'unique'),
    # Names with a blank, written into their entries: a copy of each in A
    # and B, and the files a line naming them would delete instead (DEL
    # takes "C:\WORK\B\READ", then "ME.TXT" in the directory the script
    # runs in). Never listed, so all of them stay.
    ('C', 'WORK\\A\\READ ME.TXT', RME, 0x7000, 'unique'),
    ('C', 'WORK\\B\\READ ME.TXT', RME, 0x7000, 'unique'),
    ('C', 'WORK\\B\\READ', b'not me\r\n', 0x7100, 'unique'),
    ('C', 'ME.TXT', b'nor me\r\n', 0x7200, 'unique'),
    ('C', 'WORK\\B\\MY DIR\\README.TXT', README, 0x6000, 'unique'),
    ('C', 'WORK\\B\\MY', b'not mine\r\n', 0x7300, 'unique'),
    ('D', 'README.TXT', README, 0x6000, 'copy'),
    ('D', '100.TXT', b'unique on D\r\n', 0x6800, 'unique'),
    ('D', '100%.TXT', PCT, 0x6100, 'copy'),
    ('D', 'NOTE.TXT', differ(NOTE, len(NOTE) - 1), 0x6E00, 'false'),
]
ARGS = b' C:\\WORK D:\\'
LATER = ('copy', 'false', 'orphan', 'hidden', 'head', 'class')

TALLY = dos.Tally(verbose=False)
check = TALLY.check


def standin(path):
    """The names mtools makes for a path: a blank becomes '~', and the
    entry gets its own name written at the end."""
    return path.replace(' ', '~').split('\\')


def build(tmp):
    imgs = {d: fatimg.Image(os.path.join(tmp, d + '.img')) for d in 'CD'}
    for drive, path, data, _, _ in FILES:
        names = standin(path)
        for i in range(1, len(names)):
            imgs[drive].mkdir(names[:i])
        imgs[drive].addfile(names, data)
    for drive, path, data, time, _ in FILES:
        imgs[drive].patch(standin(path), date=DATE, time=time)
    # The names with a blank, deepest first, found by their stand-ins.
    for drive, path in blanknames():
        imgs[drive].patch(standin(path), name=path.split('\\')[-1])


def blanknames():
    """(drive, path) of each entry whose own name holds a blank, deepest
    first."""
    blank = set()
    for drive, path, _, _, _ in FILES:
        parts = path.split('\\')
        for i in range(len(parts)):
            if ' ' in parts[i]:
                blank.add((drive, '\\'.join(parts[:i + 1])))
    return sorted(blank, key=lambda b: -b[1].count('\\'))


def unblank(tmp):
    """The stand-ins back in the entries whose names hold a blank, which
    mtools cannot read; an entry the script deleted stays gone."""
    for drive, path in blanknames():
        img = fatimg.Image.__new__(fatimg.Image)
        img.path = os.path.join(tmp, drive + '.img')
        try:
            img.patch(path.split('\\'), name=standin(path)[-1])
        except RuntimeError:
            pass


def files_on(img):
    """{path: bytes} of every file on an image, read back with mtools."""
    out = fatimg.mtools('mdir', '-/', '-a', '-b', '-i', img, '::')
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


def disks(tmp):
    """{D:\\PATH: bytes} of every file on both images."""
    unblank(tmp)
    left = {}
    for d in 'CD':
        for path, data in files_on(os.path.join(tmp, d + '.img')).items():
            left[d + ':\\' + path.replace('~', ' ')] = data
    return left


def run_script(tmp, tools, name, which):
    """Runs the script NAME on the harness drive in DOSBox's own shell on
    the images in tmp, then checks each file against its role: which is 0
    for kesp's script, 1 for kespchk's."""
    trouble = dos.shell(['c:', 'call %s:\\%s' % (dos.TOOLS, name)], tmp, tools, 'CD')
    check(trouble is None, name + ' run', trouble or '')
    left = disks(tmp)
    for drive, path, data, _, role in FILES:
        file = drive + ':\\' + path
        if ROLES[role][which]:
            check(left.get(file) == data, '%s keeps %s %s' % (name, role, file),
                  'missing' if file not in left else 'contents differ')
        else:
            check(file not in left, '%s deletes %s %s' % (name, role, file))
    known = {d + ':\\' + p for d, p, _, _, _ in FILES}
    extra = sorted(set(left) - known)
    check(not extra, name + ': no other files', ', '.join(extra))


# Why kespchk keeps each kind of false later copy, and how its count at the
# end names that reason (for one line, for more).
KEPT = {'false': (b'the bytes differ at offset %d', 'with other bytes', 'with other bytes'),
        'orphan': (b'the first copy is missing', 'without its first copy',
                   'without their first copies'),
        'hidden': (b'not an ordinary file', 'not an ordinary file', 'not ordinary files')}
# The order of the reasons in the count.
COUNTED = ['hidden', 'orphan', 'false']


def first_difference(a, b):
    return next(i for i in range(min(len(a), len(b))) if a[i] != b[i])


def checked_script(script):
    """The script kespchk must write for kesp's (the later copies that are
    no true copy as "rem kept PATH (REASON)" lines, the summary counting
    what deletes) and its count on standard error."""
    byfile = {d + ':\\' + p: (data, t, r) for d, p, data, t, r in FILES}
    firsts = {(p.rsplit('\\', 1)[-1], t): d + ':\\' + p for d, p, _, t, r in FILES
              if r in ('first', 'lost', 'rdonly')}
    heads = {(p.rsplit('\\', 1)[-1], t, data): d + ':\\' + p for d, p, data, t, r in FILES
             if r == 'head'}
    out, deleting = [], set()
    ndel = bdel = 0
    kept = dict.fromkeys(COUNTED, 0)
    for line in script.split(b'\r\n')[:-6]:  # the listing
        if line.startswith(b'    del '):
            path = line[8:].decode('latin-1').replace('%%', '%')
            data, time, role = byfile[path]
            first = firsts[path.rsplit('\\', 1)[-1], time]
            if role in ('copy', 'class'):
                ndel += 1
                bdel += len(data)
                deleting.add(first if role == 'copy' else
                             heads[path.rsplit('\\', 1)[-1], time, data])
            elif role == 'head':
                line = b'rem del ' + line[8:]
            else:
                reason = KEPT[role][0]
                if role == 'false':
                    reason %= first_difference(data, byfile[first][0])
                kept[role] += 1
                line = b'rem kept ' + line[8:] + b' (' + reason + b')'
        out.append(line)
    nlisted = ndel + len(deleting)
    blisted = bdel + sum(len(byfile[f][0]) for f in deleting)
    out += [b'', b'rem File(s)  %10d       to %10d' % (nlisted, nlisted - ndel), b'',
            b'rem Size     %10d bytes to %10d bytes' % (blisted, blisted - bdel),
            b'rem            (%7dk)     to   (%7dk)' % (blisted // 1024,
                                                      (blisted - bdel) // 1024)]
    counts = ', '.join('%d %s' % (n, KEPT[r][1 if n == 1 else 2])
                       for r, n in kept.items() if n)
    message = '%d of %d later copies kept: %s.\r\n' % (
        sum(kept.values()), ndel + sum(kept.values()), counts)
    return b'\r\n'.join(out) + b'\r\n', message.encode()


def main():
    if len(ARGV) != 3:
        print('usage: scriptrun.py KESP.COM KESPCHK.COM')
        return 2
    kesp, kespchk = ARGV[1:]
    runcom = dos.launcher(kesp)
    if runcom is None:
        return 77
    with tempfile.TemporaryDirectory(prefix='kesp-script-') as tmp:
        tools = dos.tools_dir(tmp, kesp, runcom, kespchk)
        build(tmp)
        trouble, status, _, script, err = dos.run_job(
            tmp, tools, 'CD', ['c:'], ARGS, out='DUPS.BAT')
        check(trouble is None, 'KESP.COM run', trouble or '')
        check(status == 0 and not err, 'KESP.COM status 0, nothing on stderr',
              'status %s, stderr %r' % (status, err))
        dels = [l for l in script.split(b'\r\n') if l.startswith(b'    del ')]
        check(len(dels) == sum(f[4] in LATER for f in FILES),
              'one later-copy line per later copy', script.decode('latin-1'))

        for d, p, _, _, role in FILES:
            if role in AFTER:
                img = os.path.join(tmp, d + '.img')
                path = fatimg.mpath(p.split('\\'))
                if AFTER[role] == 'mdel':
                    fatimg.mtools('mdel', '-i', img, path)
                else:
                    fatimg.mtools('mattrib', '-i', img, AFTER[role], path)
        # kesp's script on a copy of the disks, kespchk's on the disks.
        asis = os.path.join(tmp, 'asis')
        os.mkdir(asis)
        for d in 'CD':
            shutil.copy(os.path.join(tmp, d + '.img'), asis)
        run_script(asis, tools, 'DUPS.BAT', 0)

        trouble, [(status, checked, err)] = dos.run_jobs(
            tmp, tools, 'CD', ['c:'], [('KESPCHK.COM', b' %s:\\DUPS.BAT' % dos.TOOLS.encode())])
        check(trouble is None, 'KESPCHK.COM run', trouble or '')
        want, message = checked_script(script)
        check(status == 1 and err == message,
              'KESPCHK.COM status 1, ' + message.decode().strip(),
              'status %s, stderr %r' % (status, err))
        check(checked == want, 'KESPCHK.COM writes the checked script',
              'got:\n' + checked.decode('latin-1') + 'want:\n' + want.decode('latin-1'))
        with open(os.path.join(tools, 'CHECKED.BAT'), 'wb') as f:
            f.write(checked)
        run_script(tmp, tools, 'CHECKED.BAT', 1)
    return TALLY.finish()


if __name__ == '__main__':
    sys.exit(main())
