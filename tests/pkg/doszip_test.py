#!/usr/bin/env python3
"""The DOS archive KESP100.ZIP, as a DOS user gets it.

    doszip_test.py build/KESP100.ZIP build/KESP.COM build/KESPCHK.COM

Its entries: KESP.COM and KESPCHK.COM (the build's own bytes), the
manuals KESP.TXT and KESPCHK.TXT and the read-me README.TXT (printable
ASCII, CR LF line ends, no line over 79 columns, written for DOS: the
ERRORLEVEL, COMMAND.COM, DUPS.BAT, UNDELETE, no POSIX terms),
FILE_ID.DIZ (at most 10 lines of 45 columns), LICENSE.TXT (the sources'
LICENSE with CR LF) and APPINFO\\KESP.LSM (FreeDOS's LSM: Begin3 to End,
the fields FreeDOS's packages carry, lines of at most 79 columns, the
copying policy MIT, no address and no placeholder), every name 8.3 in
upper case.

Then under DOSBox, nothing unpacked by a tool: the archive's files, read
from the zip here, are copied with mtools onto a floppy image mounted as
E: (which keeps only 8.3 names: the image must list the archive's names
as they are), beside a tree on C: with one duplicate. In one session
RUN.COM (tests/dosbox) runs E:\\KESP.COM /? (the usage text, status 1),
E:\\KESP.COM C:\\ (the script, status 0) and E:\\KESPCHK.COM on that script
(proved as it stands, status 0).

Without DOSBox or mtools the archive's own checks still run, then it
skips (77).
"""

import datetime
import os
import re
import subprocess
import sys
import tempfile
import zipfile

import dosrun
import fatimg
import pkglib

NAMES = ['KESP.COM', 'KESPCHK.COM', 'KESP.TXT', 'KESPCHK.TXT', 'README.TXT',
         'FILE_ID.DIZ', 'LICENSE.TXT', 'APPINFO/', 'APPINFO/KESP.LSM']
NAME83 = re.compile(r'^[A-Z0-9_$~!#%&\'(){}^@`-]{1,8}(\.[A-Z0-9_$~!#%&\'(){}^@`-]{1,3})?$')
LSM_FIELDS = ['Title', 'Version', 'Entered-date', 'Description', 'Summary', 'Keywords',
              'Author', 'Maintained-by', 'Platforms', 'Copying-policy']
COPYRIGHT = 'Copyright (c) 2026 The kesp authors'
# What a DOS user's text says, and the POSIX words it never uses.
DOS_WORDS = {'KESP.TXT': ['ERRORLEVEL', 'COMMAND.COM', 'KESP C:\\ A:\\ > DUPS.BAT',
                          'KESPCHK DUPS.BAT > CHECKED.BAT', 'UNDELETE', "the shell's own DEL command",
                          'Invalid drive.', 'Suspended. Abort(y/[n])?',
                          'Empty files (0 bytes) count as copies', 'case included'],
             'KESPCHK.TXT': ['ERRORLEVEL', 'IF ERRORLEVEL 2', 'COMMAND.COM',
                             'KESPCHK DUPS.BAT > CHECKED.BAT', 'UNDELETE', 'rem kept PATH (REASON)',
                             'the bytes differ at offset N', 'Empty files (0 bytes) count as copies',
                             'case included'],
             'README.TXT': ['KESP.COM', 'KESPCHK.COM', 'KESP C:\\ A:\\ > DUPS.BAT', 'ERRORLEVEL',
                            'UNDELETE', 'LICENSE.TXT']}
POSIX = re.compile(r'exit status|\bSIG[A-Z]{3,}\b|POSIX|\b[a-z]+\([1-8]\)|/dev/|~/|\$HOME'
                   r'|standard error|\bstdout\b|\bstderr\b')

# The tree on C:, made in this order (the order DOS finds it in):
# C:\DOCS\REPORT.TXT and C:\BACKUP\REPORT.TXT are copies (same name, size,
# date and time, same bytes); C:\BACKUP\NOTES.TXT has none.
REPORT = b'Quarterly report\r\n' * 40
TREE = [('DOCS\\REPORT.TXT', REPORT, 0x5A21, 0x3C00),
        ('BACKUP\\REPORT.TXT', REPORT, 0x5A21, 0x3C00),
        ('BACKUP\\NOTES.TXT', b'notes\r\n', 0x5A21, 0x3D00)]
SCRIPT = (b'rem del C:\\DOCS\\REPORT.TXT\r\n'
          b'    del C:\\BACKUP\\REPORT.TXT\r\n'
          b'\r\n'
          b'rem File(s)           2       to          1\r\n'
          b'\r\n'
          b'rem Size           1440 bytes to        720 bytes\r\n'
          b'rem            (      1k)     to   (      0k)\r\n')


def check_text(t, name, data, width=79):
    lines = data.split(b'\r\n')
    t.check(data.endswith(b'\r\n') and lines[-1] == b'', '%s: ends with CR LF' % name)
    body = lines[:-1]
    bad = [i + 1 for i, l in enumerate(body)
           if any(b < 0x20 or b > 0x7E for b in l)]
    t.check(not bad, '%s: printable ASCII, CR LF line ends only' % name,
            'lines %s' % bad[:10])
    if width:
        wide = [(i + 1, len(l)) for i, l in enumerate(body) if len(l) > width]
        t.check(not wide, '%s: no line over %d columns' % (name, width), wide[:10])
    return [l.decode('ascii', 'replace') for l in body]


def lsm_fields(t, lines):
    """The LSM's fields, each continuation line (indented) joined to its
    field's value."""
    fields, last, stray = {}, None, []
    for l in lines[1:-1]:
        m = re.match(r'^([A-Za-z-]+):[ \t]*(.*)$', l)
        if m and not l[:1].isspace():
            last = m.group(1)
            fields[last] = m.group(2)
        elif last and l[:1].isspace() and l.strip():
            fields[last] += ' ' + l.strip()
        else:
            stray.append(l)
    t.check(not stray, 'KESP.LSM: every line a field or an indented continuation', stray)
    return fields


def check_lsm(t, lsm):
    lines = check_text(t, 'KESP.LSM', lsm)
    t.check(lines[:1] == ['Begin3'] and lines[-1:] == ['End'], 'KESP.LSM: Begin3 ... End')
    fields = lsm_fields(t, lines)
    missing = [f for f in LSM_FIELDS if not fields.get(f)]
    t.check(not missing, 'KESP.LSM: every field FreeDOS packages carry', missing)
    t.check(fields.get('Title') == 'kesp' and fields.get('Version') == '1.00',
            'KESP.LSM: Title kesp, Version 1.00', fields)
    t.check(re.fullmatch(r'\d{4}-\d\d-\d\d', fields.get('Entered-date', '')) is not None,
            'KESP.LSM: Entered-date YYYY-MM-DD', fields.get('Entered-date'))
    t.check('DOS' in fields.get('Platforms', ''), 'KESP.LSM: Platforms DOS')
    t.check(fields.get('Copying-policy', '').startswith('MIT'),
            'KESP.LSM: Copying-policy: MIT', fields.get('Copying-policy'))
    maint = fields.get('Maintained-by', '')
    t.check('@' not in maint and '<' not in maint, 'KESP.LSM: Maintained-by names no address',
            maint)
    site = fields.get('Primary-site')
    t.check(site is None or re.match(r'^(https?|ftp)://\S+', site),
            'KESP.LSM: Primary-site a URL, or no such line', site)
    vague = [f for f, v in fields.items() if re.search(r'\bsee KESP|none yet|example', v, re.I)]
    t.check(not vague, 'KESP.LSM: no placeholder', vague)


def check_archive(t, z, kesp, kespchk, licence):
    infos = z.infolist()
    names = [i.filename for i in infos]
    t.check(names == NAMES, 'the entries', 'expected %s\ngot      %s' % (NAMES, names))
    bad = [n for n in names if not all(NAME83.match(p) for p in n.rstrip('/').split('/'))]
    t.check(not bad, 'every name 8.3, upper case', bad)
    t.check(all(i.create_system == 0 for i in infos), 'entries made on MS-DOS')
    for n, built in (('KESP.COM', kesp), ('KESPCHK.COM', kespchk)):
        with open(built, 'rb') as f:
            t.check(n in names and z.read(n) == f.read(),
                    '%s: the built %s' % (n, os.path.basename(built)))
    files = {}
    for n in names:
        if not n.endswith('/'):
            files[n] = z.read(n)
    check_texts(t, files)
    if 'FILE_ID.DIZ' in files:
        lines = check_text(t, 'FILE_ID.DIZ', files['FILE_ID.DIZ'], width=45)
        t.check(0 < len(lines) <= 10, 'FILE_ID.DIZ: at most 10 lines', len(lines))
        t.check(lines and 'KESP' in lines[0] and '1.00' in lines[0],
                'FILE_ID.DIZ: the name and version first', lines[:1])
    check_licence(t, files.get('LICENSE.TXT'), licence)
    if 'APPINFO/KESP.LSM' in files:
        check_lsm(t, files['APPINFO/KESP.LSM'])
    return files


def check_texts(t, files, words=DOS_WORDS):
    """The manuals and the read-me: their form, and words for DOS users."""
    for n, want in words.items():
        if n not in files:
            continue
        lines = check_text(t, n, files[n])
        text = ' '.join(' '.join(lines).split())
        missing = [w for w in want + [COPYRIGHT] if w not in text]
        t.check(not missing, '%s: says what a DOS user looks for' % n, missing)
        posix = sorted(set(m.group(0) for m in POSIX.finditer(text)))
        t.check(not posix, '%s: no POSIX terms' % n, posix)


def check_licence(t, data, licence):
    with open(licence, 'rb') as f:
        want = f.read().replace(b'\n', b'\r\n')
    t.check(data == want, 'LICENSE.TXT: the sources\' LICENSE, CR LF line ends')


def images(tmp, z):
    """C.img, the tree; E.img, the archive's files as its entries stand."""
    c = fatimg.Image(os.path.join(tmp, 'C.img'))
    for path, data, _, _ in TREE:
        names = path.split('\\')
        c.mkdir(names[:-1])
        c.addfile(names, data)
    for path, _, date, time in TREE:
        c.patch(path.split('\\'), date=date, time=time)
    e = fatimg.Image(os.path.join(tmp, 'E.img'), label='KESP100')
    for info in z.infolist():
        names = info.filename.rstrip('/').split('/')
        if info.is_dir():
            e.mkdir(names)
        else:
            e.addfile(names, z.read(info), mtime=datetime.datetime(*info.date_time))
    listed = fatimg.mtools('mdir', '-/', '-a', '-b', '-i', e.path, '::')
    return sorted(l.strip()[3:] for l in listed.decode('latin-1').splitlines()
                  if l.strip().startswith('::/'))


def run_jobs(tmp, tools, jobs):
    """Each (program, tail) in one DOSBox session; [(status, out, err)]."""
    lines = []
    for k, (prog, tail) in enumerate(jobs):
        names = [b'Y:\\%s%d.TXT' % (n, k) for n in (b'OUT', b'ERR', b'STATE')]
        with open(os.path.join(tools, 'JOB%d.TXT' % k), 'wb') as f:
            f.write(b'\r\n'.join(names + [prog, tail]) + b'\r\n')
        lines.append('Y:\\RUN.COM Y:\\JOB%d.TXT' % k)
    trouble = dosrun.dosbox(dosrun.mount_lines(['C', 'E'], tmp, tools) + ['C:'] + lines, tmp)
    results = []
    for k in range(len(jobs)):
        status, _, notes = dosrun.read_state(os.path.join(tools, 'STATE%d.TXT' % k))
        results.append((status, dosrun.readfile(os.path.join(tools, 'OUT%d.TXT' % k)),
                        dosrun.readfile(os.path.join(tools, 'ERR%d.TXT' % k)), notes))
    return trouble, results


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    zpath, kesp, kespchk = sys.argv[1:]
    licence = os.path.join(pkglib.source_dir(os.path.dirname(os.path.abspath(kesp))), 'LICENSE')
    t = pkglib.Tally()
    print('%s: %d bytes' % (os.path.basename(zpath), os.path.getsize(zpath)))
    with zipfile.ZipFile(zpath) as z:
        t.check(z.testzip() is None, 'the archive reads back whole')
        check_archive(t, z, kesp, kespchk, licence)
        runcom = dosrun.launcher(kesp)
        if runcom is None:
            t.finish()
            return 1 if t.failed else 77
        with tempfile.TemporaryDirectory(prefix='kesp-doszip-') as tmp:
            listed = images(tmp, z)
            want = sorted(NAMES)
            t.check(listed == want, 'drive E: lists the archive\'s names',
                    'expected %s\ngot      %s' % (want, listed))
            tools = os.path.join(tmp, 'y')
            os.mkdir(tools)
            with open(runcom, 'rb') as f, open(os.path.join(tools, 'RUN.COM'), 'wb') as g:
                g.write(f.read())
            trouble, res = run_jobs(tmp, tools, [(b'E:\\KESP.COM', b' /?'),
                                                 (b'E:\\KESP.COM', b' C:\\'),
                                                 (b'E:\\KESPCHK.COM', b' Y:\\OUT1.TXT')])
    t.check(trouble is None, 'DOSBox ran the jobs', trouble)
    usage = pkglib.DOS_USAGE.replace(b'\n', b'\r\n')
    for (status, out, err, notes), what, want_status, want in (
            (res[0], 'E:\\KESP.COM /?: the usage text', 1, usage),
            (res[1], 'E:\\KESP.COM C:\\: the script', 0, SCRIPT),
            (res[2], 'E:\\KESPCHK.COM on it: the script as it stands', 0, SCRIPT)):
        t.check(status == want_status and out == want and err == b'',
                '%s, status %d' % (what, want_status),
                'status %s %s\nexpected %r\ngot      %r\nstderr   %r'
                % (status, '; '.join(notes), want, out, err))
    return t.finish()


if __name__ == '__main__':
    sys.exit(main())
