"""KESP.COM under DOSBox on a drive C holding many distinct empty files,
PER_DIR to a directory (C:\\D0000\\F000000.TXT, ...), and optionally a
last directory DCOPY with later copies of some of them: for finding and
testing where its memory runs out.

Drive C is a floppy image (up to some 40,000 files), or for more a host
folder mounted as C, or a FAT16 hard disk image written here entry by
entry (mtools would take minutes to fill one with hundreds of thousands
of files): DOSBox-X, which gets every file of a host folder sent to it
one by one, takes the image. The runner module (dosrun, or dosxrun for
DOSBox-X) runs the sessions."""

import os
import shutil
import struct
import tempfile
import time

import dosrun
import fatimg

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


SECTOR = 512
HEADS, TRACK = 16, 63   # the image's geometry; the partition starts at sector 63
STAMP_DATE = (10 << 9) | (1 << 5) | 1   # 1990-01-01, as STAMP


def _entry(name, attr, cluster=0):
    raw = name.encode().ljust(11) if name.startswith('.') else fatimg.name11(name)
    return struct.pack('<11sB10xHHHI', raw, attr, 0, STAMP_DATE, cluster, 0)


def _hdimage(path, dirs):
    """A hard disk image with one FAT16 partition holding these
    directories at its root, in this order, each with its empty files."""
    spc = 4                                        # sectors a cluster
    per_cluster = spc * SECTOR // 32               # entries a cluster
    while True:
        sizes = [-(-(len(names) + 2) // per_cluster) for _, names in dirs]
        clusters = max(sum(sizes), 4100)           # FAT16 from 4085 clusters
        if clusters <= 65000:
            break
        spc *= 2
        per_cluster *= 2
    root_ents = max(512, -(-len(dirs) // 16) * 16)
    root_secs = root_ents * 32 // SECTOR
    cyl = TRACK * HEADS
    fat_secs = -(-(clusters + 2) * 2 // SECTOR)
    total = -(-(TRACK + 1 + 2 * fat_secs + root_secs + clusters * spc) // cyl) * cyl
    part = total - TRACK
    # The partition rounded up to whole cylinders has more clusters: the
    # FAT must reach every one of them.
    while True:
        have = (part - 1 - 2 * fat_secs - root_secs) // spc
        need = -(-(have + 2) * 2 // SECTOR)
        if need <= fat_secs:
            break
        fat_secs = need
    img = bytearray(total * SECTOR)

    def chs(lba):
        c, r = divmod(lba, cyl)
        h, s = divmod(r, TRACK)
        return bytes([h, ((c >> 2) & 0xC0) | (s + 1), c & 0xFF])

    struct.pack_into('<B3sB3sII', img, 446, 0x80, chs(TRACK), 0x06,
                     chs(min(total - 1, 1023 * cyl)), TRACK, part)
    img[510:512] = b'\x55\xaa'
    boot = TRACK * SECTOR
    img[boot:boot + 3] = b'\xeb\x3c\x90'
    struct.pack_into('<8sHBHBHHBHHHII', img, boot + 3, b'KESPTEST', SECTOR, spc,
                     1, 2, root_ents, part if part < 65536 else 0, 0xF8,
                     fat_secs, TRACK, HEADS, TRACK, part if part >= 65536 else 0)
    struct.pack_into('<BBBI11s8s', img, boot + 36, 0x80, 0, 0x29, 0x4B455350,
                     b'NO NAME    ', b'FAT16   ')
    img[boot + 510:boot + 512] = b'\x55\xaa'
    fats = [boot + SECTOR * (1 + i * fat_secs) for i in range(2)]
    root = boot + SECTOR * (1 + 2 * fat_secs)
    data = root + root_secs * SECTOR
    fat = [0xFFF8, 0xFFFF]
    cluster = 2
    for i, ((dname, names), size) in enumerate(zip(dirs, sizes)):
        struct.pack_into('<32s', img, root + 32 * i, _entry(dname, 0x10, cluster))
        at = data + (cluster - 2) * spc * SECTOR
        ents = [_entry('.', 0x10, cluster), _entry('..', 0x10)]
        ents += [_entry(nm, 0x20) for nm in names]
        blob = b''.join(ents)
        img[at:at + len(blob)] = blob
        fat += list(range(cluster + 1, cluster + size)) + [0xFFFF]
        cluster += size
    table = struct.pack('<%dH' % len(fat), *fat)
    for f in fats:
        img[f:f + len(table)] = table
    with open(path, 'wb') as f:
        f.write(img)


class Tree:
    """Drive C with these files, kept for runs until close(); disk is
    'floppy', 'host' or 'image' (a FAT16 hard disk). dos is the runner
    module, dosrun or one with its services (dosxrun). seconds: how long
    the last run's session took."""

    def __init__(self, kesp, runcom, n, per_dir=300, copies=0, disk='floppy',
                 markers=False, dos=dosrun):
        self.tmp = tempfile.mkdtemp(prefix='kesp-many-')
        self.dos = dos
        self.tools = dos.tools_dir(self.tmp, kesp, runcom)
        self.seconds = None
        dirs = layout(n, per_dir, copies, markers)
        if disk == 'floppy':
            _floppy(self.tmp, dirs)
            self.drives, self.mount = 'C', []
        elif disk == 'image':
            _hdimage(os.path.join(self.tmp, 'C.img'), dirs)
            self.drives = ()
            self.mount = ['imgmount c %s -t hdd' % os.path.join(self.tmp, 'C.img')]
        else:
            root = os.path.join(self.tmp, 'c')
            _folder(root, dirs)
            self.drives, self.mount = (), ['mount c %s' % root]

    def run(self, cwd='\\', tail=b' C:\\', conf=None, timeout=300, keys=(),
            answers=()):
        """Runs KESP.COM with this command tail from C:CWD, with these
        settings over the session's (dosrun.dosbox()), RUN.COM typing these
        keys and answers (dosrun.run_job()). Returns (trouble or None,
        status, state, stdout, stderr); state['free'] is what DOS had free
        for the program, in paragraphs, state['xmsfree'] and
        state['xmsafter'] the KiB of the largest extended memory block
        free before and after it."""
        for f in ('OUT.TXT', 'ERR.TXT', 'STATE.TXT'):
            if os.path.exists(os.path.join(self.tools, f)):
                os.remove(os.path.join(self.tools, f))
        t = time.monotonic()
        r = self.dos.run_job(self.tmp, self.tools, self.drives,
                             self.mount + ['c:', 'cd %s' % cwd], tail,
                             timeout=timeout, conf=conf, keys=keys,
                             answers=answers)
        self.seconds = time.monotonic() - t
        return r

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def run(kesp, runcom, n, per_dir, cwd='\\', tail=b' C:\\', copies=0,
        conf=None, disk='floppy', dos=dosrun):
    """One run on a drive made for it (Tree.run)."""
    with Tree(kesp, runcom, n, per_dir, copies, disk, dos=dos) as tree:
        return tree.run(cwd, tail, conf)
