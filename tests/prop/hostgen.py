"""Random trees for the property test on real trees (hostprop.py): the
host's rules for names, keys and permissions, a laid-out tree as the
checker reads it back (HNode, HTree), the generator (HostGen) and the
layout of a sketch on disk.

A tree is a sketch: entries laid out below a fresh directory T (whose own
path needs no quotes), a working directory, arguments and a time zone.
Arguments hold @T@ for T and @TB@ for T in the Z:\\ form's backslashes.
hostcheck.py lists the README's host rules that these functions and its
checker state.
"""

import calendar
import os
import stat
import tempfile
import time

PATHMAX = 4095  # the longest directory path the walk enters
UNSAFE = set(range(0x20)) | {0x7F} | set(b'"*:<>?\\|!')
DEVICES = {b'CON', b'PRN', b'AUX', b'NUL', b'CONIN$', b'CONOUT$'} | {
    b'%s%d' % (d, i) for d in (b'COM', b'LPT') for i in range(1, 10)}
ZONES = {'UTC0': 0, '<+01>-1': 3600, '<-0530>5:30': -19800}


# The host's rules.
def hidden_or_unsafe(name):
    return (name.startswith(b'.') or any(b in UNSAFE for b in name)
            or name.endswith((b' ', b'.'))
            or name.split(b'.')[0].rstrip(b' ').upper() in DEVICES)


def dos_words(mtime, offset):
    """DOS date and time words of a modification time, local time at
    offset seconds east of UTC."""
    t = time.gmtime(int(mtime // 1) + offset)
    date = (t.tm_year - 1980) << 9 | t.tm_mon << 5 | t.tm_mday
    return date, t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec // 2


def permissions_stop():
    """Whether a directory of mode 000 stops this process (not root's)."""
    if os.geteuid() == 0:
        return False
    with tempfile.TemporaryDirectory() as d:
        probe = os.path.join(d, 'p')
        os.mkdir(probe, 0)
        try:
            os.listdir(probe)
            return False
        except OSError:
            return True
        finally:
            os.chmod(probe, 0o700)


class HNode:
    """A file or directory of the laid-out tree, as the checker sees it."""
    __slots__ = ('path', 'name', 'parent', 'st', 'offset', '_key')

    def __init__(self, path, parent, st, offset):
        self.path, self.parent, self.st = path, parent, st
        self.name = os.path.basename(path)
        self.offset = offset
        self._key = None

    def key(self):
        if self._key is None:
            self._key = (self.name, self.st.st_size) + dos_words(
                self.st.st_mtime, self.offset)
        return self._key

    def listable(self):
        return (stat.S_ISREG(self.st.st_mode) and not hidden_or_unsafe(self.name)
                and bool(self.st.st_mode & stat.S_IWUSR))

    def why_not(self):
        return 'mode %o' % self.st.st_mode

    def rank(self):
        return self.name

    def full(self):
        return b'Z:' + self.path.replace(b'/', b'\\')

    @property
    def size(self):
        return self.st.st_size

    def __hash__(self):
        return hash(self.path)

    def __eq__(self, other):
        return isinstance(other, HNode) and other.path == self.path

    def __repr__(self):
        return 'HNode(%r)' % self.path


def passed_kind(name, st):
    """Why the walk passes an entry by, as its closing line counts it, or
    None for a file it looks at and a directory it walks."""
    if stat.S_ISDIR(st.st_mode):
        if name.startswith(b'.'):
            return 'hiddendir'
        return 'namedir' if hidden_or_unsafe(name) else None
    if name.startswith(b'.'):
        return 'hidden'
    if stat.S_ISLNK(st.st_mode):
        return 'link'
    if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
        return 'device'
    if not stat.S_ISREG(st.st_mode):
        return 'other'
    if hidden_or_unsafe(name):
        return 'name'
    return None if st.st_mode & stat.S_IWUSR else 'rdonly'


class HTree:
    """The walk of one directory: its listable files, directories and
    blockers, and, in the walk's order (depth first, names in byte order),
    the subdirectories it passes by as closed to the user or too deep for
    a path (node, reason), and the entries it passes by (kind, path)."""

    def __init__(self, top, offset, perms):
        self.files, self.dirs, self.blockers, self.shut = [], [], [], []
        self.passed = []

        def visit(d):
            self.dirs.append(d)
            names = sorted(os.listdir(d.path))
            nodes = []
            # A directory's file scan meets every entry before the walk
            # goes into any of its subdirectories.
            for name in names:
                path = os.path.join(d.path, name)
                node = HNode(path, d, os.lstat(path), offset)
                nodes.append(node)
                kind = passed_kind(name, node.st)
                if kind:
                    self.passed.append((kind, path))
            for node in nodes:
                st, name = node.st, node.name
                if stat.S_ISREG(st.st_mode):
                    if node.listable():
                        self.files.append(node)
                elif stat.S_ISDIR(st.st_mode) and not hidden_or_unsafe(name):
                    if perms and st.st_mode & 0o500 != 0o500:
                        self.shut.append((node, b'Permission denied'))  # not entered, counted
                    elif len(node.path) > PATHMAX:
                        self.shut.append((node, b'File name too long'))
                    else:
                        visit(node)

        visit(top)




# The generator.
PLAIN = b'AAXXb'
SPECIAL = [b' ', b'%', b'&', b'(', b')', b'[', b']', b'{', b'}', b'^', b'=',
           b';', b'!', b"'", b'+', b',', b'`', b'~', b'#', b'@', b'$', b'-',
           b'_', b'%%']
UTF8 = ['\u00e9'.encode(), '\u65e5\u672c'.encode(), '\u00df'.encode()]
INVALID = [b'\xff', b'\xc3', b'\xe9', b'\xed\xa0\x80', b'\xc0\xaf', b'\x85',
           b'\x9b', b'\xc2\x85']
UNSAFE_BITS = [b'"', b'*', b':', b'<', b'>', b'?', b'\\', b'|', b'\x01',
               b'\x1b', b'\x7f', b'\t', b'\n']
SIZES = [0, 1, 2, 4095, 4096, 65536, 2 ** 32 + 1, 2 ** 33]
BASES = [calendar.timegm(t) for t in [(2001, 2, 3, 4, 5, 6), (1980, 1, 2, 0, 0, 0),
                                      (2107, 12, 30, 23, 59, 58),
                                      (1999, 12, 31, 23, 59, 58)]]
NEAR = [0, 0, 0, 0.5, 1, 1.999, 2, -2, 86400, 3600]
FILE_MODES = [0o444, 0o464, 0o200, 0o000, 0o222, 0o600]
DIR_MODES = [0o555, 0o000, 0o100, 0o400, 0o700, 0o500]


class HostGen:
    def __init__(self, rng):
        self.r = rng

    def char(self):
        r = self.r
        x = r.random()
        if x < 0.55:
            return bytes([r.choice(PLAIN)])
        if x < 0.8:
            return r.choice(SPECIAL)
        if x < 0.9:
            return r.choice(UTF8)
        if x < 0.965:
            return r.choice(INVALID)
        return r.choice(UNSAFE_BITS)

    def newname(self):
        r = self.r
        if r.random() < 0.04:
            n = r.choice([200, 254, 255])
            return (b'L' * n)[:n - 1] + bytes([r.choice(b'AB')])
        name = b''.join(self.char() for _ in range(r.choice([1, 1, 2, 3, 5, 8])))
        if r.random() < 0.03:
            name = b'.' + name
        if r.random() < 0.03:
            name += r.choice([b' ', b'.'])
        if name in (b'.', b'..') or b'/' in name or b'\0' in name:
            name = b'N' + name.replace(b'/', b'_').replace(b'\0', b'_')
        return name[:255]

    def tree(self):
        r = self.r
        self.names = [self.newname() for _ in range(r.randint(2, 5))]
        self.dirnames = [self.newname() for _ in range(r.randint(1, 4))] + [b'A', b'sub dir']
        self.sizes = r.sample(SIZES, r.randint(1, 3))
        self.bases = r.sample(BASES, r.randint(1, 2))
        entries = []
        taken = {}
        dirs = [()]

        def free(d, name):
            s = taken.setdefault(d, set())
            if name in s:
                return False
            s.add(name)
            return True

        for _ in range(r.choice([0, 2, 3, 4, 6, 9])):
            parent = r.choice(dirs)
            if len(parent) > 4:
                continue
            name = r.choice(self.dirnames) if r.random() < 0.7 else self.newname()
            if not free(parent, name):
                continue
            mode = r.choice(DIR_MODES) if r.random() < 0.12 else None
            entries.append({'kind': 'dir', 'path': parent + (name,), 'mode': mode})
            dirs.append(parent + (name,))
        if r.random() < 0.08:
            cur = r.choice([d for d in dirs if len(d) < 2])
            for i in range(r.randint(27, 32)):
                name = bytes([b'abcdefghijklmnopqrstuvwxyz0123456789'[i % 36]])
                if not free(cur, name):
                    break
                cur = cur + (name,)
                entries.append({'kind': 'dir', 'path': cur, 'mode': None})
                dirs.append(cur)
            dirs += [cur] * 3
        files = []

        def add_file(d, name=None, opts=None):
            name = name or (r.choice(self.names) if r.random() < 0.85 else self.newname())
            if not free(d, name):
                return
            e = {'kind': 'file', 'path': d + (name,)}
            e.update(opts or self.fileopts())
            entries.append(e)
            files.append(e)

        for _ in range(r.choice([0, 3, 6, 10, 16, 24])):
            add_file(r.choice(dirs))
        plain = [d for d in dirs if not any(hidden_or_unsafe(x) for x in d)]
        if len(dirs) < 3 and r.random() < 0.8:
            for name in (b'P', b'Q'):
                if free((), name):
                    entries.append({'kind': 'dir', 'path': (name,), 'mode': None})
                    dirs.append((name,))
        plain = [d for d in dirs if not any(hidden_or_unsafe(x) for x in d)]
        for _ in range(r.choice([0, 1, 1, 2, 3, 4])):
            opts = self.fileopts(plain=True)
            safe = [x for x in self.names if not hidden_or_unsafe(x)] or [b'F.TXT']
            name = r.choice(safe if r.random() < 0.8 else self.names)
            pick = plain if r.random() < 0.8 else dirs
            for d in r.sample(pick, min(len(pick), r.randint(2, 4))):
                add_file(d, name, dict(opts))
        # Entries that are never named: links, FIFOs, sockets, devices.
        for _ in range(r.choice([0, 0, 1, 2, 4])):
            d = r.choice(dirs)
            name = r.choice(self.names)
            if not free(d, name):
                continue
            kind = r.choice(['symlink', 'symlink', 'dirlink', 'dangling',
                             'hardlink', 'hardlink', 'fifo', 'socket', 'device'])
            e = {'kind': kind, 'path': d + (name,)}
            if kind == 'symlink' and not files:
                e['kind'] = 'dangling'
            elif kind == 'symlink':
                e['target'] = r.choice(files)['path']
            elif kind == 'dirlink':
                e['target'] = r.choice(dirs)
            elif kind == 'hardlink':
                if not files:
                    continue
                src = r.choice(files)
                e['target'] = src['path']
                e['path'] = d + (src['path'][-1],)
                if src['path'][-1] != name and not free(d, src['path'][-1]):
                    continue
            entries.append(e)
        sketch = {'entries': entries}
        cwd = r.choice([d for d in dirs if not any(hidden_or_unsafe(x) for x in d)]
                       or [()])
        sketch['cwd'] = cwd
        sketch['tz'] = r.choice(list(ZONES))
        sketch['full'] = r.random() < 0.05
        if os.geteuid() == 0 and r.random() < 0.3:
            sketch['user'] = 'nobody'     # a user whom permissions stop
        sketch['args'] = self.args(dirs, files, cwd)
        return sketch

    def fileopts(self, plain=False):
        r = self.r
        opts = {'size': r.choice(self.sizes),
                'mtime': r.choice(self.bases) + (r.choice(NEAR) if r.random() < 0.3 else 0)}
        if not plain and r.random() < 0.12:
            opts['mode'] = r.choice(FILE_MODES)
        return opts

    def args(self, dirs, files, cwd):
        r = self.r
        n = r.choice([0, 1, 1, 1, 2, 2, 3])
        out = []
        shallow = [d for d in dirs if len(d) < 2]
        for _ in range(n):
            d = r.choice(shallow if r.random() < 0.5 else dirs)
            form = r.choices(['abs', 'zback', 'zfwd', 'zlower', 'rel', 'relback',
                              'dot', 'zonly', 'repeat', 'nosuch', 'file',
                              'baddrive', 'option', 'dotted'],
                             [14, 10, 4, 3, 10, 5, 5, 2, 5, 2, 1, 1, 1, 2])[0]
            trail = r.random() < 0.2
            p = b'/'.join(d)
            if form == 'abs':
                a = b'@T@' + (b'/' + p if p else b'')
            elif form == 'zback':
                a = b'Z:@TB@' + (b'\\' + p.replace(b'/', b'\\') if p else b'')
            elif form == 'zfwd':
                a = b'Z:@T@' + (b'/' + p if p else b'')
            elif form == 'zlower':
                a = b'z:@TB@' + (b'\\' + p.replace(b'/', b'\\') if p else b'')
            elif form in ('rel', 'relback'):
                a = self.rel(cwd, d)
                if form == 'relback':
                    a = a.replace(b'/', b'\\')
            elif form == 'dot':
                a = r.choice([b'.', b'..', b'./', b'.\\'] if cwd else [b'.', b'./'])
                trail = False
            elif form == 'zonly':
                a, trail = b'Z:', False
            elif form == 'repeat' and out:
                a = r.choice(out)
            elif form == 'nosuch':
                a = b'@T@' + (b'/' + p if p else b'') + b'/nosuch'
            elif form == 'file' and files:
                a = b'@T@/' + b'/'.join(r.choice(files)['path'])
            elif form == 'baddrive':
                a, trail = r.choice([b'C:\\', b'c:', b'Y:\\', b'1:']), False
            elif form == 'option':
                a, trail = r.choice([b'-h', b'-', b'-x']), False
            elif form == 'dotted':
                a = b'@T@/.' + (b'/' + p if p else b'') + (b'/..' + b'/' + d[-1] if d else b'')
            else:
                a = b'@T@'
            if trail and not a.endswith((b'/', b'\\')):
                a += b'\\' if b'\\' in a else b'/'
            out.append(a)
        return out

    def rel(self, start, node):
        k = 0
        while k < min(len(start), len(node)) and start[k] == node[k]:
            k += 1
        parts = [b'..'] * (len(start) - k) + list(node[k:])
        return b'/'.join(parts) if parts else b'.'


# Laying a sketch out.
def layout(sketch, top):
    later = []
    for e in sketch['entries']:
        path = os.path.join(top, *e['path'])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        kind = e['kind']
        try:
            if kind == 'dir':
                os.makedirs(path, exist_ok=True)
            elif kind == 'file':
                with open(path, 'wb') as f:
                    f.truncate(e['size'])
                os.utime(path, (e['mtime'], e['mtime']))
            elif kind in ('symlink', 'dirlink'):
                os.symlink(os.path.join(top, *e['target']), path)
            elif kind == 'dangling':
                os.symlink(os.path.join(top, b'no such file'), path)
            elif kind == 'hardlink':
                if os.path.exists(os.path.join(top, *e['target'])):
                    os.link(os.path.join(top, *e['target']), path)
            elif kind == 'fifo':
                os.mkfifo(path)
            elif kind == 'socket':
                os.mknod(path, stat.S_IFSOCK | 0o644)
            elif kind == 'device':
                os.mknod(path, stat.S_IFCHR | 0o644, os.makedev(1, 3))
        except OSError:
            pass        # the model reads back what the file system holds
        if e.get('mode') is not None:
            later.append((path, e['mode']))
    for path, mode in sorted(later, key=lambda x: len(x[0]), reverse=True):
        try:
            os.chmod(path, mode)
        except OSError:
            pass


def expand(arg, top):
    return arg.replace(b'@TB@', top.replace(b'/', b'\\')).replace(b'@T@', top)
