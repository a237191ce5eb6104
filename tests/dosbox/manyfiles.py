"""KESP.COM under DOSBox on a drive C holding many distinct empty files,
PER_DIR to a directory (C:\\D0000\\F000000.TXT, ...), and optionally a
last directory DCOPY with later copies of some of them: for finding and
testing where its memory runs out.

Drive C is a floppy image (up to some 40,000 files) or, for more, a host
folder mounted as C (a FAT image of hundreds of thousands of files would
take mtools minutes to fill)."""

import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dosrun  # noqa: E402
import fatimg  # noqa: E402

NOMEM = b'Memory allocation error.\r\n'
STAMP = 631152000  # 1990-01-01 00:00:00 UTC: every file the same time


def name(i):
    return 'F%06d.TXT' % i


def dirname(d):
    return 'D%04d' % d


def copied(n, copies):
    """The numbers of the files DCOPY holds copies of, spread over all N."""
    return [i * n // copies for i in range(copies)] if copies else []


def layout(n, per_dir, copies=0, markers=False):
    """[(directory, [file names])] in the order they are walked. With
    markers, each directory but the first starts with a copy of the first
    file of the one before, so that the script's last line tells how far
    a run got."""
    dirs = []
    for d in range((n + per_dir - 1) // per_dir):
        names = [name(i) for i in range(d * per_dir, min(n, (d + 1) * per_dir))]
        if markers and d:
            names.insert(0, name((d - 1) * per_dir))
        dirs.append((dirname(d), names))
    if copies:
        dirs.append(('DCOPY', [name(i) for i in copied(n, copies)]))
    return dirs


def _floppy(tmp, dirs):
    img = fatimg.Image(os.path.join(tmp, 'C.img'), kib=2880)
    src = os.path.join(tmp, 'src')
    for dname, names in dirs:
        os.mkdir(src)
        paths = []
        for nm in names:
            path = os.path.join(src, nm)
            open(path, 'wb').close()
            os.utime(path, (STAMP, STAMP))
            paths.append(path)
        img.mkdir([dname])
        fatimg.mtools('mcopy', '-m', '-i', img.path, *paths,
                      '::/' + dname + '/')
        shutil.rmtree(src)


def _folder(root, dirs):
    os.mkdir(root)
    for dname, names in dirs:
        d = os.path.join(root, dname)
        os.mkdir(d)
        for nm in names:
            fd = os.open(os.path.join(d, nm), os.O_WRONLY | os.O_CREAT, 0o644)
            os.utime(fd, (STAMP, STAMP))
            os.close(fd)


class Tree:
    """Drive C with these files, kept for runs until close(); disk is
    'floppy' or 'host'. seconds: how long the last run's DOSBox took."""

    def __init__(self, kesp, runcom, n, per_dir=300, copies=0, disk='floppy',
                 markers=False):
        self.tmp = tempfile.mkdtemp(prefix='kesp-many-')
        self.tools = dosrun.tools_dir(self.tmp, kesp, runcom)
        self.seconds = None
        dirs = layout(n, per_dir, copies, markers)
        if disk == 'floppy':
            _floppy(self.tmp, dirs)
            self.drives, self.mount = 'C', []
        else:
            root = os.path.join(self.tmp, 'c')
            _folder(root, dirs)
            self.drives, self.mount = (), ['mount c %s' % root]

    def run(self, cwd='\\', tail=b' C:\\', conf=None, timeout=300):
        """Runs KESP.COM with this command tail from C:CWD, with these
        DOSBox settings (dosrun.dosbox()). Returns (trouble or None,
        status, state, stdout, stderr); state['free'] is what DOS had free
        for the program, in paragraphs, state['xmsfree'] and
        state['xmsafter'] the KiB of the largest extended memory block
        free before and after it."""
        for f in ('OUT.TXT', 'ERR.TXT', 'STATE.TXT'):
            if os.path.exists(os.path.join(self.tools, f)):
                os.remove(os.path.join(self.tools, f))
        t = time.monotonic()
        r = dosrun.run_job(self.tmp, self.tools, self.drives,
                           self.mount + ['c:', 'cd %s' % cwd], tail,
                           timeout=timeout, conf=conf)
        self.seconds = time.monotonic() - t
        return r

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def run(kesp, runcom, n, per_dir, cwd='\\', tail=b' C:\\', copies=0,
        conf=None, disk='floppy'):
    """One run on a drive made for it (Tree.run)."""
    with Tree(kesp, runcom, n, per_dir, copies, disk) as tree:
        return tree.run(cwd, tail, conf)
