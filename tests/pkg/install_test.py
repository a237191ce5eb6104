#!/usr/bin/env python3
"""`cmake --install BUILD --prefix TMP` installs exactly the release's
files: the host programs in bin/ (which run), the manual pages, the
README, and the DOS and Windows programs in share/kesp/ where they are
built, each the build's own bytes.

    install_test.py CMAKE BUILD dos|nodos win|nowin
"""

import filecmp
import os
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import pkglib  # noqa: E402


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        return 2
    cmake, build, dos, win = sys.argv[1:]
    src = pkglib.source_dir(build)
    t = pkglib.Tally()
    with tempfile.TemporaryDirectory(prefix='kesp-install-') as tmp:
        p = subprocess.run([cmake, '--install', build, '--prefix', tmp],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        t.check(p.returncode == 0, 'cmake --install', p.stdout.decode(errors='replace'))
        want = {'bin/kesp': os.path.join(build, 'kesp'),
                'bin/kespchk': os.path.join(build, 'kespchk'),
                'share/man/man1/kesp.1': os.path.join(src, 'doc', 'kesp.1'),
                'share/man/man1/kespchk.1': os.path.join(src, 'doc', 'kespchk.1'),
                'share/doc/kesp/README.md': os.path.join(src, 'README.md')}
        want.update(pkglib.shipped(build, dos, win))
        got = pkglib.files_under(tmp)
        t.check(sorted(got) == sorted(want), 'the files installed',
                'expected %s\ngot      %s' % (sorted(want), sorted(got)))
        for rel, orig in sorted(want.items()):
            path = os.path.join(tmp, rel)
            if not os.path.exists(path):
                continue
            mode = stat.S_IMODE(os.stat(path).st_mode)
            if rel.startswith('bin/'):
                t.check(mode & 0o111 == 0o111, '%s executable' % rel, oct(mode))
            else:
                t.check(mode & 0o111 == 0 and filecmp.cmp(path, orig, shallow=False),
                        '%s: the bytes of %s, mode %o' % (rel, os.path.basename(orig), mode))
        kesp = os.path.join(tmp, 'bin', 'kesp')
        kespchk = os.path.join(tmp, 'bin', 'kespchk')
        if os.path.exists(kesp) and os.path.exists(kespchk):
            t.expect_usage(kesp)
            t.expect_listing(kesp, kespchk=kespchk)
    return t.finish()


if __name__ == '__main__':
    sys.exit(main())
