#!/usr/bin/env python3
"""The Debian package that `cpack -G DEB` makes in the build folder.

    deb_test.py build   CPACK BUILD   makes it, into BUILD/pkg-deb
    deb_test.py check   BUILD dos|nodos win|nowin
    deb_test.py lintian BUILD         lintian -EvIL +pedantic's findings;
                                      fails on an error, a warning, or any
                                      hardening or unneeded-section tag

`build` runs cpack on the build's own configuration as it stands, with
the Ninja generator's rules, for which cpack runs no preinstall step: a
test never builds (the other tests read the same files meanwhile).

`check` reads the package's fields (name, version, the architecture dpkg
names, maintainer, description, libc among the dependencies where
dpkg-shlibdeps made them), unpacks it with `dpkg-deb -x` into a temporary
root and runs the installed programs there: kesp's and kesprun's usage
texts, and one listing of a small tree with one duplicate, which the
installed kespchk then proves and kesprun carries out. The manual pages are there gzipped, each the bytes of its
source, with the README, the copyright file and the changelog, and
usr/share/kesp holds the DOS and Windows programs where they are built,
each the build's own bytes; nothing else is in the package. The copyright
file is machine-readable (DEP-5) and holds the sources' LICENSE whole;
the programs carry no .comment section.

Each part skips (77), saying why, without the tools it needs.
"""

import filecmp
import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

import pkglib

SKIP = 77


def outdir(build):
    return os.path.join(build, 'pkg-deb')


def architecture():
    return subprocess.run(['dpkg', '--print-architecture'], stdout=subprocess.PIPE,
                          check=True).stdout.decode().strip()


def the_deb(build):
    debs = glob.glob(os.path.join(outdir(build), '*.deb'))
    return debs[0] if len(debs) == 1 else None


def build_deb(cpack, build):
    out = outdir(build)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    p = subprocess.run([cpack, '-G', 'DEB', '--config', os.path.join(build, 'CPackConfig.cmake'),
                        '-B', out, '-D', 'CPACK_CMAKE_GENERATOR=Ninja'],
                       cwd=build, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    print(p.stdout.decode(errors='replace'))
    t = pkglib.Tally()
    t.check(p.returncode == 0, 'cpack -G DEB', 'status %d' % p.returncode)
    name = 'kesp_1.00_%s.deb' % architecture()
    debs = [os.path.basename(d) for d in glob.glob(os.path.join(out, '*.deb'))]
    t.check(debs == [name], 'one package, %s' % name, debs)
    if debs:
        print('%s: %d bytes' % (debs[0], os.path.getsize(os.path.join(out, debs[0]))))
    return t.finish()


def field(deb, name):
    p = subprocess.run(['dpkg-deb', '-f', deb, name], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    return p.stdout.decode(errors='replace').rstrip('\n')


def check(build, dos, win):
    deb = the_deb(build)
    if deb is None:
        print('no package in %s (pkg/deb-build makes it)' % outdir(build))
        return 1
    src = pkglib.source_dir(build)
    t = pkglib.Tally()
    t.check(field(deb, 'Package') == 'kesp', 'Package: kesp', field(deb, 'Package'))
    t.check(field(deb, 'Version') == '1.00', 'Version: 1.00', field(deb, 'Version'))
    arch = architecture()
    t.check(field(deb, 'Architecture') == arch, 'Architecture: %s' % arch,
            field(deb, 'Architecture'))
    maint = field(deb, 'Maintainer')
    t.check('<' in maint and maint.endswith('>'), 'Maintainer: a name and an address', maint)
    desc = field(deb, 'Description').split('\n')
    t.check(len(desc) > 2 and desc[0] and all(l.startswith(' ') for l in desc[1:]),
            'Description: a synopsis and a long description', '\n'.join(desc))
    t.check(field(deb, 'Section') == 'utils', 'Section: utils', field(deb, 'Section'))
    depends = field(deb, 'Depends')
    if shutil.which('dpkg-shlibdeps'):
        t.check('libc6 (>=' in depends, 'Depends: libc6 with its version (dpkg-shlibdeps)',
                depends)
    else:
        t.check('libc6' in depends, 'Depends: libc6', depends)

    with tempfile.TemporaryDirectory(prefix='kesp-deb-') as root:
        p = subprocess.run(['dpkg-deb', '-x', deb, root], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        t.check(p.returncode == 0, 'dpkg-deb -x', p.stdout.decode(errors='replace'))
        usr = os.path.join(root, 'usr')
        same = {'share/doc/kesp/README.md': os.path.join(src, 'README.md')}
        zipped = {'share/man/man1/kesp.1.gz': os.path.join(src, 'doc', 'kesp.1'),
                  'share/man/man1/kespchk.1.gz': os.path.join(src, 'doc', 'kespchk.1'),
                  'share/man/man1/kesprun.1.gz': os.path.join(src, 'doc', 'kesprun.1'),
                  'share/doc/kesp/changelog.gz': None}
        same.update(pkglib.shipped(build, dos, win))
        want = sorted(['bin/kesp', 'bin/kespchk', 'bin/kesprun', 'share/doc/kesp/copyright']
                      + list(same) + list(zipped))
        got = pkglib.files_under(usr)
        t.check(got == want and pkglib.files_under(root) == ['usr/' + f for f in got],
                'the files in the package', 'expected %s\ngot      %s'
                % (want, pkglib.files_under(root)))
        for rel, orig in sorted(same.items()):
            path = os.path.join(usr, rel)
            t.check(os.path.exists(path) and filecmp.cmp(path, orig, shallow=False),
                    '/usr/%s: the build\'s bytes' % rel)
        for rel, orig in sorted(zipped.items()):
            path = os.path.join(usr, rel)
            try:
                with gzip.open(path, 'rb') as f:
                    data = f.read()
                with open(path, 'rb') as f:
                    head = f.read(10)
            except OSError as e:
                t.check(False, '/usr/%s: gzipped' % rel, e)
                continue
            # No name and no time in the header (gzip -n), as Debian asks.
            stamped = head[4:8] != b'\0\0\0\0' or head[3] & 0x08
            ok = not stamped and (orig is None or data == open(orig, 'rb').read())
            t.check(ok and data, '/usr/%s: gzipped without name or time%s'
                    % (rel, ', the source\'s bytes' if orig else ''))
        check_copyright(t, os.path.join(usr, 'share/doc/kesp/copyright'),
                        os.path.join(src, 'LICENSE'))
        for prog in ('kesp', 'kespchk', 'kesprun'):
            path = os.path.join(usr, 'bin', prog)
            if os.path.exists(path):
                sections = subprocess.run(['objdump', '-h', path], stdout=subprocess.PIPE,
                                          stderr=subprocess.STDOUT).stdout.decode()
                names = [l.split()[1] for l in sections.split('\n')
                         if len(l.split()) > 1 and l.split()[0].isdigit()]
                t.check(names and '.comment' not in names and '.note' not in names,
                        '/usr/bin/%s: no .comment or .note section' % prog, names)
        kesp = os.path.join(usr, 'bin', 'kesp')
        kespchk = os.path.join(usr, 'bin', 'kespchk')
        kesprun = os.path.join(usr, 'bin', 'kesprun')
        if all(os.path.exists(p) for p in (kesp, kespchk, kesprun)):
            t.expect_usage(kesp, 'usr/bin/kesp')
            t.expect_usage(kesprun, 'usr/bin/kesprun', pkglib.KESPRUN_USAGE, 0)
            t.expect_listing(kesp, 'usr/bin/kesp', kespchk=kespchk, kesprun=kesprun)
        else:
            t.check(False, 'usr/bin/kesp, kespchk and kesprun in the package')
    return t.finish()


def dep5(text):
    """The paragraphs of a DEP-5 file: [{field: value}], a value's
    continuation lines joined with newlines, ' .' as an empty line."""
    paras = []
    for block in text.strip('\n').split('\n\n'):
        fields, last = {}, None
        for line in block.split('\n'):
            if line[:1] in (' ', '\t') and last:
                fields[last] += '\n' + ('' if line.strip() == '.' else line[1:])
            else:
                last, _, value = line.partition(':')
                fields[last] = value.strip()
        paras.append(fields)
    return paras


def check_copyright(t, path, licence):
    """Machine-readable: the format's header, one Files paragraph for all
    with its copyright, and the licence it names with the sources' text."""
    with open(path, encoding='utf-8') as f:
        paras = dep5(f.read())
    with open(licence, encoding='ascii') as f:
        want = f.read().strip('\n')
    head = paras[0] if paras else {}
    t.check(head.get('Format') ==
            'https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'
            and head.get('Upstream-Name') == 'kesp',
            'copyright: DEP-5 header, Upstream-Name kesp', head)
    files = [p for p in paras if 'Files' in p]
    name = files[0].get('License', '') if files else ''
    t.check(len(files) == 1 and files[0]['Files'] == '*'
            and files[0].get('Copyright') == '2026 The kesp authors' and name,
            'copyright: Files: *, Copyright: 2026 The kesp authors, a licence named', files)
    text = [p['License'] for p in paras[1:] if 'Files' not in p and 'License' in p]
    t.check(len(text) == 1 and text[0].split('\n', 1)[0] == name
            and text[0].split('\n', 1)[-1] == want,
            'copyright: the licence %s, its text the sources\' LICENSE' % name, text)


def lintian(build):
    deb = the_deb(build)
    if deb is None:
        print('no package in %s (pkg/deb-build makes it)' % outdir(build))
        return 1
    if not shutil.which('lintian'):
        print('SKIP: lintian is not installed (apt-get install lintian)')
        return SKIP
    p = subprocess.run(['lintian', '-EvIL', '+pedantic', '--fail-on', 'error,warning', deb],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = p.stdout.decode(errors='replace')
    findings = [l for l in out.split('\n') if l[:3] in ('E: ', 'W: ', 'I: ', 'P: ', 'X: ')]
    print('lintian -EvIL +pedantic %s: %d findings' % (os.path.basename(deb), len(findings)))
    for l in findings:
        print('  ' + l)
    errors = [l for l in findings if l[:3] in ('E: ', 'W: ')]
    t = pkglib.Tally()
    t.check(not errors and p.returncode == 0, 'lintian: no error, no warning',
            'status %d\n%s' % (p.returncode, out))
    # Tags of any level: "kesp: TAG [file]".
    tags = [l for l in findings if re.search(r': (hardening-\S+|binary-has-unneeded-section)\b', l)]
    t.check(not tags, 'lintian: no hardening or unneeded-section tag', '\n'.join(tags))
    return t.finish()


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__)
        return 2
    if args[0] == 'build' and len(args) == 3:
        if not shutil.which('dpkg'):
            print('SKIP: no dpkg: not a Debian system')
            return SKIP
        return build_deb(args[1], args[2])
    if args[0] == 'check' and len(args) == 4:
        if not shutil.which('dpkg-deb'):
            print('SKIP: dpkg-deb is not installed')
            return SKIP
        return check(*args[1:])
    if args[0] == 'lintian' and len(args) == 2:
        return lintian(args[1])
    print(__doc__)
    return 2


if __name__ == '__main__':
    sys.exit(main())
