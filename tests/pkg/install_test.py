#!/usr/bin/env python3
"""`cmake --install BUILD --prefix TMP` installs exactly the release's
files: the host programs in bin/ (which run: kesp lists a small tree,
kespchk proves its script, kesprun carries it out), the manual pages, the
README and the LICENSE, and the DOS and Windows programs in share/kesp/ where they are
built, each the build's own bytes; kesprun and its page where it is
built (run: Linux).

    install_test.py CMAKE BUILD dos|nodos win|nowin run|norun
"""

import filecmp
import os
import stat
import subprocess
import sys
import tempfile

import pkglib


def main():
    if len(sys.argv) != 6:
        print(__doc__)
        return 2
    cmake, build, dos, win, run = sys.argv[1:]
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
                'share/doc/kesp/README.md': os.path.join(src, 'README.md'),
                'share/doc/kesp/LICENSE': os.path.join(src, 'LICENSE')}
        if run == 'run':
            want.update({'bin/kesprun': os.path.join(build, 'kesprun'),
                         'share/man/man1/kesprun.1': os.path.join(src, 'doc', 'kesprun.1')})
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
        kesprun = os.path.join(tmp, 'bin', 'kesprun') if run == 'run' else None
        if all(os.path.exists(p) for p in [kesp, kespchk] + [kesprun] * bool(kesprun)):
            t.expect_usage(kesp)
            if kesprun:
                t.expect_usage(kesprun, 'kesprun', pkglib.KESPRUN_USAGE, 0)
            t.expect_listing(kesp, kespchk=kespchk, kesprun=kesprun)
    return t.finish()


if __name__ == '__main__':
    sys.exit(main())
