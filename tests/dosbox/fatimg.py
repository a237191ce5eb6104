"""FAT12 floppy images for the DOSBox tests: mtools makes the directories
and files, in order (the order find first returns them); the directory
entries' attribute, date, time and size are then written into the image
directly, so that any word a case names can be set, and a file can claim a
size it has no data for."""

import datetime
import os
import struct
import subprocess

ENV = dict(os.environ, MTOOLS_NO_VFAT='1', MTOOLS_SKIP_CHECK='1', TZ='UTC')

def mtools(*argv):
    p = subprocess.run(list(argv), env=ENV, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode != 0:
        raise RuntimeError('%s: %s' % (' '.join(argv),
                                       p.stdout.decode('latin-1')))
    return p.stdout


def name11(name):
    """The 11 bytes of an 8.3 name (str or raw bytes) in an entry."""
    if isinstance(name, str):
        name = name.encode('ascii')
    base, _, ext = name.partition(b'.')
    return base.ljust(8) + ext.ljust(3)


def mpath(names):
    return '::/' + '/'.join(names)


class Image:
    """A 1.44 MB FAT12 image (2.88 MB when asked), made empty."""

    def __init__(self, path, kib=1440, label=None):
        self.path = path
        self.dirs = set()
        argv = ['mformat', '-C', '-f', str(kib), '-i', path]
        if label:
            argv += ['-v', label]
        mtools(*argv + ['::'])

    def mkdir(self, names):
        key = tuple(names)
        if key not in self.dirs:
            mtools('mmd', '-i', self.path, mpath(names))
            self.dirs.add(key)

    def addfile(self, names, data, mtime=None):
        """A file with these contents; mtime (a datetime, UTC) its stamp."""
        src = self.path + '.src'
        with open(src, 'wb') as f:
            f.write(data)
        if mtime is not None:
            t = mtime.replace(tzinfo=datetime.timezone.utc).timestamp()
            os.utime(src, (t, t))
        mtools('mcopy', '-m', '-i', self.path, src, mpath(names))
        os.remove(src)

    # --- direct access to the directory entries ---

    def _geometry(self, img):
        bps, spc, res, nfats, rootents = struct.unpack_from('<HBHBH', img, 11)
        fatsz = struct.unpack_from('<H', img, 22)[0]
        root = (res + nfats * fatsz) * bps
        data = root + rootents * 32
        return bps * spc, res * bps, root, rootents * 32, data

    def _fat12(self, img, fat, n):
        v = struct.unpack_from('<H', img, fat + n * 3 // 2)[0]
        return v >> 4 if n & 1 else v & 0xFFF

    def _dir_offsets(self, img, cluster):
        """Byte offsets of the 32-byte entries of a directory (0 = root)."""
        csize, fat, root, rootsize, data = self._geometry(img)
        if cluster == 0:
            return range(root, root + rootsize, 32)
        offs = []
        while 2 <= cluster < 0xFF8:
            start = data + (cluster - 2) * csize
            offs.extend(range(start, start + csize, 32))
            cluster = self._fat12(img, fat, cluster)
        return offs

    def find(self, img, names):
        """Offset of the entry that names[-1] is in names[:-1]."""
        cluster = 0
        off = None
        for i, n in enumerate(names):
            want = name11(n)
            off = None
            for o in self._dir_offsets(img, cluster):
                if img[o] == 0:
                    break
                if img[o] != 0xE5 and img[o:o + 11] == want:
                    off = o
                    break
            if off is None:
                raise RuntimeError('%s: no entry %s' % (self.path,
                                                        '\\'.join(names[:i + 1])))
            cluster = struct.unpack_from('<H', img, off + 26)[0]
        return off

    def patch(self, names, attr=None, date=None, time=None, size=None,
              name=None):
        with open(self.path, 'r+b') as f:
            img = bytearray(f.read())
            off = self.find(img, names)
            if name is not None:
                img[off:off + 11] = name11(name)
            if attr is not None:
                img[off + 11] = attr
            # Creation stamp too: DOSBox 0.74's find first reports that one
            # where DOS reports the last-write stamp.
            if time is not None:
                img[off + 13] = 0
                struct.pack_into('<H', img, off + 14, time)
                struct.pack_into('<H', img, off + 22, time)
            if date is not None:
                struct.pack_into('<H', img, off + 16, date)
                struct.pack_into('<H', img, off + 24, date)
            if size is not None:
                struct.pack_into('<I', img, off + 28, size)
            f.seek(0)
            f.write(img)
