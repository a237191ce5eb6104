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
        tools = os.path.join(tmp, 'y')
        os.mkdir(tools)
        shutil.copy(kesp, os.path.join(tools, 'KESP.COM'))
        shutil.copy(runcom, os.path.join(tools, 'RUN.COM'))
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
        with open(os.path.join(tools, 'JOB.TXT'), 'wb') as f:
            f.write(b'Y:\\OUT.TXT\r\nY:\\ERR.TXT\r\nY:\\STATE.TXT\r\n'
                    b'Y:\\KESP.COM\r\n' + tail + b'\r\n')
        trouble = dosrun.dosbox(dosrun.mount_lines('C', tmp, tools)
                                + ['c:', 'cd %s' % cwd, 'y:\\run.com y:\\job.txt'],
                                tmp, timeout=300)
        status, state, notes = dosrun.read_state(os.path.join(tools, 'STATE.TXT'))
        err = dosrun.readfile(os.path.join(tools, 'ERR.TXT'))
        out = dosrun.readfile(os.path.join(tools, 'OUT.TXT'))
    if not trouble and status is None:
        trouble = '; '.join(notes) or 'no exit status recorded'
    return trouble, status, state, out, err
