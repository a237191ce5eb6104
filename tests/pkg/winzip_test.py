#!/usr/bin/env python3
"""The Windows archive kesp-1.00-win64.zip.

    winzip_test.py build/kesp-1.00-win64.zip build/kesp.exe build/kespchk.exe

Its entries, all in the folder kesp-1.00-win64/ (after that folder's own
entry): kesp.exe and kespchk.exe (the build's own bytes, x86-64 PE
programs that Windows loads at a random address, high-entropy ASLR, with
DEP, as objdump -p reads their header, and with a version resource that
windres reads back: product, version, copyright, licence), README.TXT
(how to review the script in the console's code page and how to write it
from PowerShell), the manuals KESP.TXT and KESPCHK.TXT (printable ASCII,
CR LF line ends, no line over 79 columns) and LICENSE.TXT (the sources'
LICENSE with CR LF).

Then, where Wine is installed (the shared prefix of win/prefix; the
folder KESP_WINE_FOLDER names), the archived programs, written out of the
archive into a folder of their own: kesp.exe /? prints the usage text
(status 1), kesp.exe D:\\ on a small tree with one duplicate writes the
script (status 0), and kespchk.exe proves it as it stands (status 0).
Without Wine that part is left out, saying so; without objdump or windres,
the header's or the resource's check.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

import winelib
import pkglib
import doszip_test  # its text checks

TOP = 'kesp-1.00-win64/'
NAMES = [TOP] + [TOP + n for n in ('kesp.exe', 'kespchk.exe', 'README.TXT', 'KESP.TXT',
                                   'KESPCHK.TXT', 'LICENSE.TXT')]
README_WORDS = ['kesp.exe', 'kespchk.exe', 'kesp-1.00-win64', 'type dups.bat | more',
                'code page', 'PowerShell', 'cmd /c "kesp C:\\photos E:\\backup > dups.bat"',
                'kesp C:\\photos E:\\backup > dups.bat', 'kespchk dups.bat > checked.bat',
                'Recycle Bin', 'ERRORLEVEL', 'LICENSE.TXT', doszip_test.COPYRIGHT]
# What the version resource says, as windres writes it back.
RESOURCE = ['VALUE "ProductName", "kesp"', 'VALUE "ProductVersion", "1.00"',
            'VALUE "FileVersion", "1.00"', 'FILEVERSION 1, 0, 0, 0',
            'VALUE "LegalCopyright", "%s"' % doszip_test.COPYRIGHT,
            'VALUE "Comments", "MIT License: see LICENSE.TXT"']
MTIME = 1600000000  # an even second: DOS times keep two-second steps


def pe_x64(data):
    """Whether data is a PE image for x86-64 (machine 8664h)."""
    if data[:2] != b'MZ' or len(data) < 0x40:
        return False
    off = struct.unpack_from('<I', data, 0x3C)[0]
    return (data[off:off + 4] == b'PE\0\0'
            and struct.unpack_from('<H', data, off + 4)[0] == 0x8664)


def tool(name):
    """The mingw-w64 binutils program, or the host's where it reads PE."""
    return shutil.which('x86_64-w64-mingw32-' + name) or (
        name == 'objdump' and shutil.which('objdump'))


def check_header(t, n, path):
    """objdump -p: ASLR (a dynamic base, high-entropy VA) and DEP."""
    objdump = tool('objdump')
    if not objdump:
        print('--   %s: the header not read: no objdump' % n)
        return
    out = subprocess.run([objdump, '-p', path], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT).stdout.decode(errors='replace')
    m = re.search(r'DllCharacteristics\s+([0-9a-fA-F]+)((?:\n\t+[A-Z_]+)*)', out)
    flags = set(m.group(2).split()) if m else set()
    want = {'DYNAMIC_BASE', 'HIGH_ENTROPY_VA', 'NX_COMPAT'}
    relocs = re.search(r'Characteristics 0x([0-9a-f]+)', out)
    stripped = relocs is not None and int(relocs.group(1), 16) & 0x0001  # RELOCS_STRIPPED
    t.check(want <= flags and not stripped and 'Base Relocation Directory [.reloc]' in out,
            '%s: ASLR with high-entropy VA and DEP (objdump -p), relocations kept' % n,
            out[:3000])


def check_resource(t, n, path):
    """windres reads the version resource back."""
    windres = tool('windres')
    if not windres:
        print('--   %s: the version resource not read: no windres' % n)
        return
    p = subprocess.run([windres, '-i', path, '-O', 'rc'], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    out = p.stdout.decode(errors='replace')
    stem = n.rsplit('/', 1)[-1][:-4]
    want = RESOURCE + ['VALUE "OriginalFilename", "%s.exe"' % stem,
                       'VALUE "InternalName", "%s"' % stem]
    missing = [w for w in want if w not in out]
    t.check(p.returncode == 0 and not missing,
            '%s: its version resource: product, version, copyright, licence' % n,
            'missing %s\n%s' % (missing, out))


def mkfile(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)
    os.utime(path, (MTIME, MTIME))


def under_wine(t, z, folder):
    """The archived programs run under Wine; False when Wine is missing."""
    try:
        winelib.wine()
    except winelib.NoWine as e:
        print('not run under Wine: %s' % e)
        return False
    with tempfile.TemporaryDirectory(prefix='kesp-winzip-') as tmp:
        tmp = os.path.realpath(tmp)
        progs = os.path.join(tmp, 'progs')
        os.mkdir(progs)
        for n in ('kesp.exe', 'kespchk.exe'):
            with open(os.path.join(progs, n), 'wb') as f:
                f.write(z.read(TOP + n))
        # The first copy in the root, met before the subdirectory's.
        tree = os.path.join(tmp, 'tree')
        mkfile(os.path.join(tree, 'SAME.TXT'), b'x' * 300)
        mkfile(os.path.join(tree, 'B', 'SAME.TXT'), b'x' * 300)
        mkfile(os.path.join(tree, 'B', 'OTHER.TXT'), b'other\r\n')
        script = (b'rem del D:\\SAME.TXT\r\n    del D:\\B\\SAME.TXT\r\n'
                  + pkglib.hostlib.summary(2, 1, 600, 300).replace(b'\n', b'\r\n'))
        try:
            with winelib.prefix(folder, {'d': tree}) as top:
                kesp = os.path.join(progs, 'kesp.exe')
                r = winelib.run(top, [kesp, '/?'], cwd=progs, timeout=60)
                usage = pkglib.DOS_USAGE.replace(b'\n', b'\r\n')
                t.check(r.returncode == 1 and r.stdout == usage and not r.stderr,
                        'kesp.exe /? under Wine: the usage text, status 1',
                        'status %d\nstdout %r\nstderr %r' % (r.returncode, r.stdout, r.stderr))
                r = winelib.run(top, [kesp, 'D:\\'], cwd=progs, timeout=60)
                t.check(r.returncode == 0 and r.stdout == script and not r.stderr,
                        'kesp.exe D:\\ under Wine: the script, status 0',
                        'status %d\nexpected %r\ngot      %r\nstderr %r'
                        % (r.returncode, script, r.stdout, r.stderr))
                with open(os.path.join(progs, 'DUPS.BAT'), 'wb') as f:
                    f.write(r.stdout)
                r = winelib.run(top, [os.path.join(progs, 'kespchk.exe'), 'DUPS.BAT'],
                                cwd=progs, timeout=60)
                t.check(r.returncode == 0 and r.stdout == script and not r.stderr,
                        'kespchk.exe on it under Wine: the script as it stands, status 0',
                        'status %d\nstdout %r\nstderr %r' % (r.returncode, r.stdout, r.stderr))
        except subprocess.TimeoutExpired as e:
            t.check(False, 'the programs finish under Wine', e)
        except winelib.NoWine as e:
            print('not run under Wine: %s' % e)
            return False
    return True


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    zpath, kesp, kespchk = sys.argv[1:]
    t = pkglib.Tally()
    print('%s: %d bytes' % (os.path.basename(zpath), os.path.getsize(zpath)))
    with zipfile.ZipFile(zpath) as z:
        t.check(z.testzip() is None, 'the archive reads back whole')
        names = z.namelist()
        t.check(names == NAMES, 'the entries, in the folder %s' % TOP,
                'expected %s\ngot      %s' % (NAMES, names))
        for n, built in ((TOP + 'kesp.exe', kesp), (TOP + 'kespchk.exe', kespchk)):
            with open(built, 'rb') as f:
                data = z.read(n) if n in names else b''
                t.check(data == f.read() and pe_x64(data),
                        '%s: the built %s, an x86-64 PE program' % (n, os.path.basename(built)))
            check_header(t, n, built)
            check_resource(t, n, built)
        for n in ('README.TXT', 'KESP.TXT', 'KESPCHK.TXT'):
            if TOP + n in names:
                doszip_test.check_text(t, n, z.read(TOP + n))
        if TOP + 'README.TXT' in names:
            text = ' '.join(z.read(TOP + 'README.TXT').decode('ascii', 'replace').split())
            missing = [w for w in README_WORDS if w not in text]
            t.check(not missing, 'README.TXT: the folder, the review in the code page, '
                    'PowerShell, the programs and the copyright', missing)
        licence = os.path.join(pkglib.source_dir(os.path.dirname(os.path.abspath(kesp))),
                               'LICENSE')
        doszip_test.check_licence(t, z.read(TOP + 'LICENSE.TXT')
                                  if TOP + 'LICENSE.TXT' in names else None, licence)
        folder = os.environ.get('KESP_WINE_FOLDER') or os.path.join(
            os.path.dirname(os.path.abspath(kesp)), 'wine')
        under_wine(t, z, folder)
    return t.finish()


if __name__ == '__main__':
    sys.exit(main())
