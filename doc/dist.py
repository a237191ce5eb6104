#!/usr/bin/env python3
"""The release archives' parts, for cmake/package.cmake:

    dist.py text OUT SRC [--width N] [--lines N]
        a text file (LF line ends) with CR LF line ends, checked to be
        printable ASCII with no line over N columns (79 unless given) and,
        with --lines, no more than N lines: the DOS and Windows manuals and
        read-mes, FILE_ID.DIZ (45 columns, 10 lines), the LSM, LICENSE.TXT
    dist.py zip OUT STAMP [--dos] NAME=SRC...
        a zip archive of those files under those names (a NAME with '/'
        gets its folder's entry first), every entry stamped STAMP
        (YYYY-MM-DDTHH:MM:SS, local time as DOS keeps it) and marked as
        made on MS-DOS; with --dos every name must be an 8.3 name in upper
        case

    dist.py debian ROOT PREFIX VERSION DATE MAINTAINER OBJCOPY
        the Debian package's staging tree (CPack's, before it packs ROOT):
        the manual pages under PREFIX/share/man gzipped (-9, no name, no
        time); PREFIX/share/doc/kesp/copyright made from deb/copyright.in
        beside this script with the licence text of the LICENSE installed
        beside it, which it replaces; changelog.gz from deb/changelog.in,
        DATE (YYYY-MM-DD) the date of its entry; and the programs in
        PREFIX/bin without the .comment and .note sections (OBJCOPY), which
        a stripped program still carries

Each output is written only when its bytes change, so that an archive
rebuilt from the same files keeps its time and a build that runs this
every time makes nothing new.
"""

import datetime
import email.utils
import gzip
import io
import os
import re
import subprocess
import sys
import zipfile

WIDTH = 79


class Trouble(Exception):
    pass


def write_if_changed(path, data):
    try:
        with open(path, 'rb') as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    tmp = path + '.tmp'
    with open(tmp, 'wb') as f:
        f.write(data)
    os.replace(tmp, path)


def checked_text(text, what, width=WIDTH, most=None):
    """text (str, LF line ends) as CR LF bytes, after the checks: printable
    ASCII, no line wider than width, at most `most` lines (None: any)."""
    lines = text.split('\n')
    if lines and lines[-1] == '':
        lines.pop()
    for n, line in enumerate(lines, 1):
        if any(ord(c) > 0x7E or (ord(c) < 0x20) for c in line):
            raise Trouble('%s:%d: not printable ASCII: %r' % (what, n, line))
        if len(line) > width:
            raise Trouble('%s:%d: %d columns, more than %d'
                          % (what, n, len(line), width))
        if line != line.rstrip():
            raise Trouble('%s:%d: blanks at the end of the line' % (what, n))
    if most is not None and len(lines) > most:
        raise Trouble('%s: %d lines, more than %d' % (what, len(lines), most))
    return ''.join(l + '\r\n' for l in lines).encode('ascii')


_NAME83 = re.compile(r'^[A-Z0-9_$~!#%&\'(){}^@`-]{1,8}'
                     r'(\.[A-Z0-9_$~!#%&\'(){}^@`-]{1,3})?$')


def parse_stamp(stamp):
    m = re.fullmatch(r'(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)', stamp)
    if not m:
        raise Trouble('stamp %r: YYYY-MM-DDTHH:MM:SS' % stamp)
    return tuple(int(x) for x in m.groups())


def make_zip(stamp, entries, dos):
    """The archive's bytes: entries is [(name, bytes)] in order."""
    buf = io.BytesIO()
    seen = set()
    with zipfile.ZipFile(buf, 'w', zipfile.ZIP_DEFLATED) as z:
        def add(name, data, isdir):
            info = zipfile.ZipInfo(name + ('/' if isdir else ''), stamp)
            info.create_system = 0  # MS-DOS: the attributes are DOS's
            info.external_attr = 0x10 if isdir else 0x20  # directory, archive
            info.compress_type = zipfile.ZIP_STORED if isdir else zipfile.ZIP_DEFLATED
            z.writestr(info, data, compresslevel=9)

        for name, data in entries:
            parts = name.split('/')
            if dos:
                for p in parts:
                    if not _NAME83.match(p):
                        raise Trouble('%s: not an 8.3 name in upper case' % name)
            for i in range(1, len(parts)):
                folder = '/'.join(parts[:i])
                if folder not in seen:
                    seen.add(folder)
                    add(folder, b'', True)
            if name in seen:
                raise Trouble('%s: twice in the archive' % name)
            seen.add(name)
            add(name, data, False)
    return buf.getvalue()


def gzipped(data):
    buf = io.BytesIO()
    with gzip.GzipFile(filename='', mode='wb', compresslevel=9, fileobj=buf,
                       mtime=0) as g:
        g.write(data)
    return buf.getvalue()


def dep5_text(text):
    """A licence's text as a DEP-5 field's continuation lines: each line
    after one blank, an empty line as ' .'."""
    return '\n'.join(' ' + l if l.strip() else ' .'
                     for l in text.strip('\n').split('\n'))


def is_elf(path):
    with open(path, 'rb') as f:
        return f.read(4) == b'\x7fELF'


def debian(root, prefix, version, date, maintainer, objcopy):
    top = os.path.join(root, prefix.strip('/'))
    mandir = os.path.join(top, 'share', 'man')
    for folder, _, names in os.walk(mandir):
        for name in names:
            if not re.search(r'\.[1-9]$', name):
                continue
            path = os.path.join(folder, name)
            with open(path, 'rb') as f:
                data = f.read()
            with open(path + '.gz', 'wb') as f:
                f.write(gzipped(data))
            os.chmod(path + '.gz', 0o644)
            os.remove(path)
    # Debian's strip leaves no compiler's notes in a program.
    bindir = os.path.join(top, 'bin')
    for name in sorted(os.listdir(bindir)):
        path = os.path.join(bindir, name)
        if os.path.isfile(path) and is_elf(path):
            p = subprocess.run([objcopy, '--remove-section=.comment',
                                '--remove-section=.note', path],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if p.returncode != 0:
                raise Trouble('%s %s: %s' % (objcopy, path,
                                             p.stdout.decode(errors='replace')))
    docdir = os.path.join(top, 'share', 'doc', 'kesp')
    os.makedirs(docdir, mode=0o755, exist_ok=True)
    # The licence goes into the copyright file, which Debian reads.
    licence = os.path.join(docdir, 'LICENSE')
    with open(licence, encoding='ascii') as f:
        licence_text = f.read()
    os.remove(licence)
    y, m, d = (int(x) for x in date.split('-'))
    when = email.utils.format_datetime(
        datetime.datetime(y, m, d, tzinfo=datetime.timezone.utc))
    subst = {'@KESP_VERSION@': version, '@KESP_MAINTAINER@': maintainer,
             '@KESP_DEB_DATE@': when, '@KESP_LICENSE@': dep5_text(licence_text)}
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'deb')
    for src, dest, pack in (('copyright.in', 'copyright', False),
                            ('changelog.in', 'changelog.gz', True)):
        with open(os.path.join(here, src), encoding='utf-8') as f:
            text = f.read()
        for k, v in subst.items():
            text = text.replace(k, v)
        if re.search(r'@[A-Z_]+@', text):
            raise Trouble('%s: a placeholder left' % src)
        data = text.encode('utf-8')
        path = os.path.join(docdir, dest)
        with open(path, 'wb') as f:
            f.write(gzipped(data) if pack else data)
        os.chmod(path, 0o644)


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, out = argv[0], argv[1]
    if cmd == 'text':
        opts = dict(zip(argv[3::2], argv[4::2]))
        if len(argv) % 2 == 0 or set(opts) - {'--width', '--lines'}:
            raise Trouble('text OUT SRC [--width N] [--lines N]')
        with open(argv[2], encoding='ascii') as f:
            text = f.read()
        if '\r' in text:
            raise Trouble('%s: has CR already' % argv[2])
        most = opts.get('--lines')
        write_if_changed(out, checked_text(
            text, os.path.basename(argv[2]), int(opts.get('--width', WIDTH)),
            int(most) if most else None))
    elif cmd == 'debian':
        if len(argv) != 7:
            raise Trouble('debian ROOT PREFIX VERSION DATE MAINTAINER OBJCOPY')
        debian(*argv[1:])
    elif cmd == 'zip':
        stamp = parse_stamp(argv[2])
        rest = argv[3:]
        dos = '--dos' in rest
        entries = []
        for entry in (a for a in rest if a != '--dos'):
            name, sep, src = entry.partition('=')
            if not sep:
                raise Trouble('%s: NAME=SRC' % entry)
            with open(src, 'rb') as f:
                entries.append((name, f.read()))
        write_if_changed(out, make_zip(stamp, entries, dos))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == '__main__':
    try:
        sys.exit(main(sys.argv[1:]))
    except (Trouble, OSError, UnicodeDecodeError, ValueError) as e:
        print('dist.py: %s' % e, file=sys.stderr)
        sys.exit(1)
