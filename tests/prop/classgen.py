"""The trees of classprop.py: groups of files of one name, size and time
whose copies take their bytes from a few strings of one length, in random
folders, some below a hub folder that gathers copies, and the folders to
keep; laid out on disk, and the kept folders as kespchk's arguments."""

import collections
import os
import random

from hostlib import MTIME

BLOCK = 1 << 18      # kespchk's compare block on the host


# A tree is a sketch: 'dirs' (relative paths, '/'), 'files' (path, mtime,
# content) and 'keeps' (option, folder, form), laid out below top/t.
def tree_rng(seed, i):
    return random.Random('classes/%d/%d' % (seed, i))


class Gen:
    def __init__(self, rng):
        self.r = rng
        self.dirs = ['']
        self.hubs = []
        self.files = []
        self.taken = collections.defaultdict(set)   # a name's folders

    def newdir(self, under=None):
        parent = self.r.choice(self.dirs) if under is None else under
        if parent.count('/') >= 4:
            parent = ''
        d = (parent + '/' if parent else '') + 'D%d' % len(self.dirs)
        self.dirs.append(d)
        return d

    def size(self):
        x = self.r.random()
        if x < 0.04:
            return 0
        if x < 0.50:
            return self.r.randint(1, 16)
        if x < 0.93:
            return self.r.randint(17, 5000)
        return self.r.choice([BLOCK - 1, BLOCK, BLOCK + 1, 2 * BLOCK + 7,
                              self.r.randint(BLOCK + 2, 2 * BLOCK)])

    def contents(self, size, n):
        """n strings of size bytes, each other than the first in one to
        three bytes: at the start, the end, a block's edge or anywhere.
        The first is 64 random bytes over and over: big files come cheap."""
        base = bytes(self.r.getrandbits(8) for _ in range(min(size, 64)))
        base = (base * (size // 64 + 1))[:size] if size else b''
        out = [base]
        spots = [0, size - 1, BLOCK - 1, BLOCK, BLOCK + 1]
        for _ in range(200):
            if len(out) == n or not size:
                break
            b = bytearray(base)
            for _ in range(self.r.randint(1, 3)):
                at = self.r.choice(spots + [self.r.randrange(size)] * 3)
                if at < size:
                    b[at] = self.r.getrandbits(8)
            if bytes(b) not in out:
                out.append(bytes(b))
        return out

    def place(self, name):
        """A folder holding no file of this name, below a hub at times."""
        taken = self.taken[name]
        hub = self.hubs and self.r.random() < 0.35
        pool = [d for d in self.dirs
                if d not in taken and (not hub or any(d == h or d.startswith(h + '/')
                                                      for h in self.hubs))]
        if not pool or self.r.random() < 0.1:
            d = self.newdir(self.r.choice(self.hubs) if hub else None)
        else:
            d = self.r.choice(pool)
        taken.add(d)
        return d

    def group(self, name, size, mtime, nclasses, big=False):
        for data in self.contents(size, nclasses):
            n = (self.r.choice([1, 1, 2, 2, 2, 3, 3, 4]) if not big
                 else self.r.randint(35, 50))
            for _ in range(n):
                d = self.place(name)
                self.files.append([(d + '/' if d else '') + name, mtime, data])
        return size

    def tree(self):
        r = self.r
        for _ in range(r.randint(2, 8)):
            self.newdir()
        self.hubs = r.sample(self.dirs[1:], r.randint(0, 2))
        for g in range(r.randint(1, 5)):
            name = 'F%d.DAT' % g
            mtime = MTIME + 2 * r.randint(0, 3)
            size = self.group(name, self.size(), mtime,
                              r.choice([1, 2, 2, 3, 3, 4]))
            # Another group of the name: one more size, or the time after.
            if r.random() < 0.2:
                self.group(name, size + 1, mtime, r.randint(1, 3))
            if r.random() < 0.2:
                self.group(name, size, mtime + 2, r.randint(1, 3))
        if r.random() < 0.04:   # more later copies than kespchk opens at once (64)
            self.group('MANY.DAT', r.randint(1, 40), MTIME, 2, big=True)
        for k in range(r.randint(0, 2)):   # a file alone
            self.files.append([self.place('ONE%d.TXT' % k) + '/ONE%d.TXT' % k,
                               MTIME, b'one'])
        for f in self.files:
            f[0] = f[0].lstrip('/')
        return {'dirs': self.dirs[1:], 'files': self.files, 'keeps': []}

    def keeps(self, sketch, script_paths):
        """Zero to three kept folders: one holding a group's first copy,
        a hub, or any folder; each named one of four ways."""
        r = self.r
        firsts, seen = [], set()
        byname = {f[0]: f for f in sketch['files']}
        for p in script_paths:
            f = byname[p]
            key = (os.path.basename(p), len(f[2]), f[1])
            if key not in seen:
                seen.add(key)
                firsts.append(os.path.dirname(p))
        out = []
        for _ in range(r.choice([0, 1, 1, 2, 2, 3])):
            kind = r.random()
            if kind < 0.4 and firsts:
                d = r.choice(firsts)
            elif kind < 0.7 and self.hubs:
                d = r.choice(self.hubs)
            else:
                d = r.choice(sketch['dirs'] or [''])
            if d:
                out.append([r.choice(['-k', '-k', '--keep']), d,
                            r.choice(['path', 'slash', 'dos', 'link'])])
        return out


# Layout and runs.
def layout(sketch, top):
    t = os.path.join(top, 't')
    os.makedirs(t)
    for d in sketch['dirs']:
        os.makedirs(os.path.join(t, d), exist_ok=True)
    for path, mtime, data in sketch['files']:
        p = os.path.join(t, path)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, 'wb') as f:
            f.write(data)
        os.utime(p, (mtime, mtime))
    return t


def dos(path):
    return 'Z:\\' + path[1:].replace('/', '\\')


def host(dospath):
    return '/' + dospath[3:].replace('\\', '/')


def keep_args(sketch, top, t):
    args = []
    for n, (opt, d, form) in enumerate(sketch['keeps']):
        p = os.path.join(t, d)
        if form == 'slash':
            p += '/'
        elif form == 'dos':
            p = dos(p)
        elif form == 'link':
            link = os.path.join(top, 'L%d' % n)
            if not os.path.lexists(link):
                os.symlink(p, link)
            p = link
        args += [opt, p]
    return args
