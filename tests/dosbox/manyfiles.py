"""KESP.COM under DOSBox on one floppy image holding many distinct empty
files, PER_DIR to a directory (C:\\D000\\F00000.TXT, ...), and optionally a
last directory DCOPY with later copies of some of them: for finding and
testing where its memory runs out."""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dosrun  # noqa: E402
import fatimg  # noqa: E402

NOMEM = b'Memory allocation error.\r\n'
STAMP = 631152000  # 1990-01-01 00:00:00 UTC: every file the same time


def name(i):
    return 'F%05d.TXT' % i


def copied(n, copies):
    """The numbers of the files DCOPY holds copies of, spread over all N."""
    return [i * n // copies for i in range(copies)] if copies else []


def _copy_in(img, src, dname, names):
    os.mkdir(src)
    paths = []
    for nm in names:
        path = os.path.join(src, nm)
        open(path, 'wb').close()
        os.utime(path, (STAMP, STAMP))
        paths.append(path)
    img.mkdir([dname])
    fatimg.mtools('mcopy', '-m', '-i', img.path, *paths, '::/' + dname + '/')
    shutil.rmtree(src)


def run(kesp, runcom, n, per_dir, cwd='\\', tail=b' C:\\', copies=0):
    """Runs KESP.COM with this command tail from C:CWD on N files, and
    COPIES later copies in DCOPY. Returns (trouble or None, status, state,
    stdout, stderr); state['free'] is what DOS had free for the program,
    in paragraphs."""
    with tempfile.TemporaryDirectory(prefix='kesp-many-') as tmp:
        tools = dosrun.tools_dir(tmp, kesp, runcom)
        img = fatimg.Image(os.path.join(tmp, 'C.img'), kib=2880)
        src = os.path.join(tmp, 'src')
        for d in range((n + per_dir - 1) // per_dir):
            _copy_in(img, src, 'D%03d' % d,
                     [name(i) for i in range(d * per_dir, min(n, (d + 1) * per_dir))])
        if copies:
            _copy_in(img, src, 'DCOPY', [name(i) for i in copied(n, copies)])
        return dosrun.run_job(tmp, tools, 'C', ['c:', 'cd %s' % cwd], tail,
                              timeout=300)
