"""KESP.COM under DOSBox on one floppy image holding many distinct empty
files, PER_DIR to a directory (C:\\D000\\F00000.TXT, ...): for finding and
testing where its memory runs out."""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dosrun  # noqa: E402
import fatimg  # noqa: E402

NOMEM = b'Memory allocation error.\r\n'


def run(kesp, runcom, n, per_dir, cwd='\\', tail=b' C:\\'):
    """Runs KESP.COM with this command tail from C:CWD on N files.
    Returns (trouble or None, status, state, stdout, stderr)."""
    with tempfile.TemporaryDirectory(prefix='kesp-many-') as tmp:
        tools = dosrun.tools_dir(tmp, kesp, runcom)
        img = fatimg.Image(os.path.join(tmp, 'C.img'), kib=2880)
        src = os.path.join(tmp, 'src')
        for d in range((n + per_dir - 1) // per_dir):
            dname = 'D%03d' % d
            img.mkdir([dname])
            os.mkdir(src)
            files = []
            for i in range(d * per_dir, min(n, (d + 1) * per_dir)):
                path = os.path.join(src, 'F%05d.TXT' % i)
                open(path, 'wb').close()
                files.append(path)
            fatimg.mtools('mcopy', '-i', img.path, *files, '::/' + dname + '/')
            shutil.rmtree(src)
        return dosrun.run_job(tmp, tools, 'C', ['c:', 'cd %s' % cwd], tail,
                              timeout=300)
