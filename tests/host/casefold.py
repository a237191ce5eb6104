"""A case-insensitive passthrough file system for the tests: each name is
looked up in the real directory as written, else as the one name there that
folds equal to it. Runs in the foreground until unmounted.

    /usr/bin/python3 casefold.py REALDIR MOUNTPOINT
"""

import os
import sys

from fusepy import FUSE, Operations


class Casefold(Operations):
    use_ns = True

    def __init__(self, root):
        self.root = os.path.realpath(root)

    def real(self, path):
        """The real path of path; a name with no match keeps its spelling
        (for one about to be made)."""
        cur = self.root
        for name in path.strip('/').split('/'):
            if not name:
                continue
            nxt = os.path.join(cur, name)
            if not os.path.lexists(nxt):
                try:
                    match = [n for n in os.listdir(cur) if n.casefold() == name.casefold()]
                except OSError:
                    match = []
                if len(match) == 1:
                    nxt = os.path.join(cur, match[0])
            cur = nxt
        return cur

    def getattr(self, path, fh=None):
        st = os.fstat(fh) if fh is not None else os.lstat(self.real(path))
        attrs = {k: getattr(st, k) for k in (
            'st_mode', 'st_ino', 'st_nlink', 'st_uid', 'st_gid', 'st_size', 'st_blocks')}
        attrs.update(st_atime=st.st_atime_ns, st_mtime=st.st_mtime_ns, st_ctime=st.st_ctime_ns)
        return attrs

    def readdir(self, path, fh):
        return ['.', '..'] + os.listdir(self.real(path))

    def readlink(self, path):
        return os.readlink(self.real(path))

    def open(self, path, flags):
        return os.open(self.real(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self.real(path), os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        if fh is not None:
            os.ftruncate(fh, length)
        else:
            os.truncate(self.real(path), length)

    def fsync(self, path, datasync, fh):
        os.fsync(fh)

    def release(self, path, fh):
        os.close(fh)

    def unlink(self, path):
        os.unlink(self.real(path))

    def rename(self, old, new):
        # libfuse 2 has no rename flags: the kernel answers renameat2 with
        # flags EINVAL before it gets here.
        os.rename(self.real(old), self.real(new))

    def link(self, target, source):
        os.link(self.real(source), self.real(target))

    def symlink(self, target, source):
        os.symlink(source, self.real(target))

    def mkdir(self, path, mode):
        os.mkdir(self.real(path), mode)

    def rmdir(self, path):
        os.rmdir(self.real(path))

    def utimens(self, path, times=None):
        if times is None:
            os.utime(self.real(path), follow_symlinks=False)
        else:
            os.utime(self.real(path), ns=times, follow_symlinks=False)

    def chmod(self, path, mode):
        os.chmod(self.real(path), mode & 0o7777)

    def chown(self, path, uid, gid):
        os.lchown(self.real(path), uid, gid)

    def statfs(self, path):
        st = os.statvfs(self.real(path))
        return {k: getattr(st, k) for k in (
            'f_bsize', 'f_frsize', 'f_blocks', 'f_bfree', 'f_bavail', 'f_files', 'f_ffree',
            'f_favail', 'f_flag', 'f_namemax')}


if __name__ == '__main__':
    if len(sys.argv) != 3:
        sys.exit('usage: casefold.py REALDIR MOUNTPOINT')
    FUSE(Casefold(sys.argv[1]), sys.argv[2], foreground=True, nothreads=True,
         fsname='kesp-casefold')
