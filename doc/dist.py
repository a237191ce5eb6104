#!/usr/bin/env python3
"""The release archives' parts, for cmake/package.cmake:

    dist.py text OUT MANPAGE [--mandoc PATH | --groff PATH]
        the manual page rendered as plain text: ASCII, no overstrike,
        lines of at most 79 columns, CR LF line ends
    dist.py crlf OUT SRC
        a text file (LF line ends) with CR LF line ends, checked to be
        printable ASCII (its lines may be of any width: an LSM's may)
    dist.py zip OUT STAMP [--dos] NAME=SRC...
        a zip archive of those files under those names (a NAME with '/'
        gets its folder's entry first), every entry stamped STAMP
        (YYYY-MM-DDTHH:MM:SS, local time as DOS keeps it) and marked as
        made on MS-DOS; with --dos every name must be an 8.3 name in upper
        case

    dist.py debian ROOT PREFIX VERSION DATE MAINTAINER
        the Debian package's staging tree (CPack's, before it packs ROOT):
        the manual pages under PREFIX/share/man gzipped (-9, no name, no
        time), and PREFIX/share/doc/kesp/copyright and changelog.gz made
        from deb/copyright.in and deb/changelog.in beside this script, with
        DATE (YYYY-MM-DD) the date of the changelog's entry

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


def checked_text(text, what, width=WIDTH):
    """text (str, LF line ends) as CR LF bytes, after the checks: printable
    ASCII, no line wider than width (None: any width)."""
    lines = text.split('\n')
    if lines and lines[-1] == '':
        lines.pop()
    for n, line in enumerate(lines, 1):
        if any(ord(c) > 0x7E or (ord(c) < 0x20) for c in line):
            raise Trouble('%s:%d: not printable ASCII: %r' % (what, n, line))
        if width is not None and len(line) > width:
            raise Trouble('%s:%d: %d columns, more than %d'
                          % (what, n, len(line), width))
    return ''.join(l + '\r\n' for l in lines).encode('ascii')


def render(manpage, mandoc=None, groff=None):
    """The manual page as the terminal shows it, in plain ASCII."""
    env = dict(os.environ, LC_ALL='C', GROFF_NO_SGR='1', MANWIDTH='78')
    if mandoc:
        argv = [mandoc, '-Tascii', '-Owidth=78', manpage]
    elif groff:
        # No hyphenation nor justification, no SGR, no bold or underline
        # by overstrike.
        argv = [groff, '-man', '-Tascii', '-rLL=78n', '-rHY=0', '-dAD=l',
                '-P-c', '-P-b', '-P-u', manpage]
    else:
        raise Trouble('neither mandoc nor groff given')
    p = subprocess.run(argv, env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    if p.returncode != 0:
        raise Trouble('%s: %s' % (' '.join(argv),
                                  p.stderr.decode(errors='replace')))
    text = p.stdout.decode('ascii', errors='replace')
    # Overstrike (bold c\bc, underline _\bc) keeps the last character.
    while '\b' in text:
        text = re.sub('.\b', '', text)
    text = text.expandtabs(8)
    lines = [l.rstrip() for l in text.split('\n')]
    # One blank line at most in a row, none at the ends.
    out = []
    for l in lines:
        if l or (out and out[-1]):
            out.append(l)
    while out and not out[-1]:
        out.pop()
    return '\n'.join(out) + '\n'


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


def debian(root, prefix, version, date, maintainer):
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
    y, m, d = (int(x) for x in date.split('-'))
    when = email.utils.format_datetime(
        datetime.datetime(y, m, d, tzinfo=datetime.timezone.utc))
    subst = {'@KESP_VERSION@': version, '@KESP_MAINTAINER@': maintainer,
             '@KESP_DEB_DATE@': when}
    docdir = os.path.join(top, 'share', 'doc', 'kesp')
    os.makedirs(docdir, mode=0o755, exist_ok=True)
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'deb')
    for src, dest, pack in (('copyright.in', 'copyright', False),
                            ('changelog.in', 'changelog.gz', True)):
        with open(os.path.join(here, src), encoding='utf-8') as f:
            text = f.read()
        for k, v in subst.items():
            text = text.replace(k, v)
        if '@' in text.replace(maintainer, ''):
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
        manpage = argv[2]
        opts = dict(zip(argv[3::2], argv[4::2]))
        text = render(manpage, mandoc=opts.get('--mandoc'), groff=opts.get('--groff'))
        write_if_changed(out, checked_text(text, os.path.basename(out)))
    elif cmd == 'debian':
        if len(argv) != 6:
            raise Trouble('debian ROOT PREFIX VERSION DATE MAINTAINER')
        debian(*argv[1:])
    elif cmd == 'crlf':
        with open(argv[2], encoding='ascii') as f:
            text = f.read()
        if '\r' in text:
            raise Trouble('%s: has CR already' % argv[2])
        write_if_changed(out, checked_text(text, os.path.basename(argv[2]), None))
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
    except (Trouble, OSError, UnicodeDecodeError) as e:
        print('dist.py: %s' % e, file=sys.stderr)
        sys.exit(1)
