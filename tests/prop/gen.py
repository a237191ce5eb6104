"""Random DOS machines for build/kesp-sim, leaning on collisions and hard
corners.

    lines, args = SimGen(random.Random(seed)).machine()

lines are fixture directive lines (str, as a .case file has them), args
the command line (bytes). Names come from a few pools so that equal names
are common, with `%`, 8.3 edge lengths and Shift-JIS characters whose
second byte is 5Ch or in the lead range; sizes, dates and times from small
pools with near misses; attributes, hidden and system directories,
noenter, deep chains and long names; several drives with current
directories; arguments of every form; now and then an injected failure or
keys with an answer for every key.

The arguments are kept to what the checker's model states
(dosmodel.Plan): one that would walk a directory at or below a hidden or
system one is dropped.
"""

import dosmodel
import golden

LEADS = [0x81, 0x82, 0x9F, 0xE0, 0xFC]
TRAILS = [0x5C, 0x5C, 0x5C, 0x9F, 0x81, 0xE0, 0xFC, 0x40, 0x7E, 0x80, 0x41, 0x5A]
PLAIN = b'AAAXXB%_~!1$'
SIZES = [0, 1, 2, 1023, 1024, 65535, 65536, 65537, 2 ** 31 - 1, 2 ** 31,
         2 ** 32 - 1]
DATES = [None, '1980-01-01', '2107-12-31', '1999-12-31', '0x0000', '0xFFFF',
         '1990-01-02']
TIMES = [None, '23:59:58', '00:00:02', '12:00:00', '0xFFFF', '0x0001']
FILE_ATTRS = ['r', 'h', 's', 'v', '0x00', 'ra', 'hs', 'a', '0x21', '0x27',
              '0x06']
DIR_ATTRS = ['hd', 'sd', 'rd', 'hsd', 'da']


def enc(name):
    """A name or path as a fixture line writes it (a blank would end the
    word)."""
    return golden.escape(name).replace(' ', '\\x20')


class Entry:
    def __init__(self, drive, path, isdir, opts=()):
        self.drive, self.path, self.isdir = drive, path, isdir
        self.opts = list(opts)

    def line(self):
        return ('d ' if self.isdir else 'f ') + ' '.join(
            [enc(self.drive + b':\\' + b'\\'.join(self.path))] + self.opts)


class SimGen:
    def __init__(self, rng):
        self.r = rng

    # Names.
    def char(self):
        r = self.r
        if r.random() < 0.12:
            return bytes([r.choice(LEADS), r.choice(TRAILS)])
        return bytes([r.choice(PLAIN)])

    def part(self, most):
        r = self.r
        n = r.choice([1, 1, 2, most, most, 3])
        out = b''
        while len(out) < n:
            c = self.char()
            if len(out) + len(c) > most:
                c = bytes([r.choice(PLAIN)])
            out += c
        return out

    def newname(self):
        r = self.r
        base = self.part(8)
        if len(base) < 8 and r.random() < 0.04:
            # A blank or a comma inside the name, as tools that write the
            # directory entry make: DOS shows it as a system entry.
            base = base[:1] + r.choice([b' ', b',']) + base[1:]
        ext = r.choice([b'', b'', self.part(3), b'TXT', b'%'])
        return base + (b'.' + ext if ext else b'')

    def pool(self, n):
        return [self.newname() for _ in range(n)]

    # The machine.
    def machine(self):
        r = self.r
        letters = r.sample([b'C', b'D', b'E', b'A'], r.choice([1, 1, 2, 2, 3]))
        self.drives = letters
        self.names = self.pool(r.randint(2, 5))
        self.dirnames = self.pool(r.randint(2, 5)) + [b'SUB', b'A']
        self.sizes = r.sample(SIZES, r.randint(1, 3))
        self.dates = r.sample(DATES, r.randint(1, 2))
        self.times = r.sample(TIMES, r.randint(1, 2))
        self.entries = []
        self.kids = {}        # (drive, path tuple) -> set of folded names
        dirs = [(d, ()) for d in letters]
        for _ in range(r.choice([0, 2, 4, 6, 8, 12])):
            parent = r.choice(dirs)
            if len(parent[1]) > 5 and r.random() < 0.7:
                continue
            name = r.choice(self.dirnames) if r.random() < 0.8 else self.newname()
            if not self.free(parent, name):
                continue
            opts = []
            if r.random() < 0.12:
                opts.append('attr=' + r.choice(DIR_ATTRS))
            if r.random() < 0.03:
                opts.append('noenter')
            path = parent[1] + (name,)
            self.entries.append(Entry(parent[0], path, True, opts))
            dirs.append((parent[0], path))
        if r.random() < 0.1:
            top = r.choice([d for d in dirs if len(d[1]) < 2])
            dirs += self.chain(top, r.randint(26, 32), 1)
        if r.random() < 0.06:
            dirs += self.chain(r.choice(dirs), r.randint(4, 7), 12)
        if r.random() < 0.05:
            dirs += self.edge63(r.choice(letters))
        self.dirs = dirs
        for _ in range(r.choice([0, 2, 5, 8, 12, 20, 30, 40])):
            self.file(r.choice(dirs))
        # Groups spread over several directories, in full.
        for _ in range(r.choice([0, 1, 2, 2, 3, 4])):
            if len(dirs) < 2:
                break
            opts = self.fileopts(plain=True)
            name = r.choice(self.names)
            for d in r.sample(dirs, min(len(dirs), r.randint(2, 4))):
                if self.free(d, name):
                    self.entries.append(Entry(d[0], d[1] + (name,), False, opts))
        r.shuffle(self.entries)
        lines = ['drives ' + ' '.join(d.decode() for d in letters)]
        lines += [e.line() for e in self.entries]
        m = dosmodel.Machine(lines)
        for d in letters:
            if r.random() < 0.6:
                node = self.pick_cwd(m, d)
                if node is not None and node.parent is not None:
                    lines.append('cwd %s \\%s' % (d.decode(), enc(node.path())))
        if len(letters) > 1 and r.random() < 0.6:
            lines.append('current ' + r.choice(letters).decode())
        m = dosmodel.Machine(lines)
        args = self.args(m)
        lines = self.walked_groups(m, args, lines)
        lines += self.injections()
        return lines, args

    def walked_groups(self, m, args, lines):
        """Lines with groups of copies added in the trees the arguments
        walk, at random places among the entries."""
        r = self.r
        plan = dosmodel.Plan(m, args)
        walked = [d for t in plan.trees if t for d in t.dirs]
        if not walked:
            return lines
        ends = len(self.entries) + 1
        if len(walked) < 2 and r.random() < 0.8:
            n = walked[0]
            d = (n.drive, tuple(dosmodel.split_keep(n.path())) if n.parent else ())
            name = r.choice(self.dirnames)
            if self.free(d, name):
                e = Entry(d[0], d[1] + (name,), True)
                lines.insert(r.randint(1, ends), e.line())
                ends += 1
                walked = [d, (d[0], d[1] + (name,))]
        walked = [(n.drive, tuple(dosmodel.split_keep(n.path())) if n.parent else ())
                  if isinstance(n, dosmodel.Node) else n for n in walked]
        for _ in range(r.choice([0, 1, 2, 2, 3])):
            opts = self.fileopts(plain=True)
            name = r.choice(self.names)
            for d in r.sample(walked, min(len(walked), r.randint(2, 4))):
                if self.free(d, name):
                    e = Entry(d[0], d[1] + (name,), False, opts)
                    lines.insert(r.randint(1, ends), e.line())
                    ends += 1
        return lines

    def free(self, d, name):
        s = self.kids.setdefault(d, set())
        if dosmodel.fold(name) in s:
            return False
        s.add(dosmodel.fold(name))
        return True

    def chain(self, top, length, width):
        """length nested directories below top, names of width bytes."""
        out, cur = [], top
        for i in range(length):
            if width == 1:
                name = bytes([b'ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789'[i % 36]])
            else:
                name = b'LONGNAME.D%02d' % (i % 100)
            if not self.free(cur, name):
                return out
            cur = (cur[0], cur[1] + (name,))
            self.entries.append(Entry(cur[0], cur[1], True))
            out.append(cur)
        for _ in range(2):
            self.file(cur)
        self.file(top)
        return out

    def edge63(self, drive):
        """Directories below drive's root whose paths are 62, 63 and 64
        bytes long, each with a file."""
        r = self.r
        out, cur = [], (drive, ())
        for i in range(4):                      # 4 * 12 + 3 = 51 bytes
            name = b'EDGENAME.%03d' % i
            if not self.free(cur, name):
                return out
            cur = (drive, cur[1] + (name,))
            self.entries.append(Entry(drive, cur[1], True))
            out.append(cur)
        for width in (10, 11, 12):              # 62, 63 and 64 bytes
            name = (b'E%02d' % width + b'XXXXXXXXX')[:width]
            if self.free(cur, name):
                self.entries.append(Entry(drive, cur[1] + (name,), True))
                out.append((drive, cur[1] + (name,)))
                self.file(out[-1])
        r.shuffle(out)
        return out

    def fileopts(self, plain=False):
        r = self.r
        opts = []
        size = r.choice(self.sizes)
        if r.random() < 0.1:
            size = max(0, min(2 ** 32 - 1, size + r.choice([-1, 1])))
        if size:
            opts.append('size=%d' % size)
        date = r.choice(self.dates)
        if date:
            opts.append('date=' + date)
        time = r.choice(self.times)
        if time:
            opts.append('time=' + time)
        if not plain and r.random() < 0.15:
            opts.append('attr=' + r.choice(FILE_ATTRS))
        return opts

    def file(self, d):
        name = self.r.choice(self.names) if self.r.random() < 0.85 else self.newname()
        if self.free(d, name):
            self.entries.append(Entry(d[0], d[1] + (name,), False, self.fileopts()))

    def pick_cwd(self, m, d):
        nodes = [n for n in m.nodes() if n.isdir and n.drive == d
                 and len(n.path()) <= dosmodel.DOSPATH and not n.noenter
                 and not any(a.noenter for a in n.ancestors())]
        return self.r.choice(nodes) if nodes else None

    # Arguments.
    def args(self, m):
        r = self.r
        n = r.choice([0, 1, 1, 1, 2, 2, 3, 4])
        args = []
        tries = 0
        while len(args) < n and tries < 20:
            tries += 1
            a = self.arg(m, args)
            try:
                dosmodel.Plan(m, args + [a])
            except dosmodel.Unmodelled:
                continue
            args.append(a)
        if not args:
            try:
                dosmodel.Plan(m, [])
            except dosmodel.Unmodelled:
                args = [m.current + b':\\']
        return args

    def lower(self, text):
        """text with its ASCII letters in lower case now and then: never a
        Shift-JIS second byte, but rarely those too (a name DOS will not
        find then)."""
        x = self.r.random()
        if x < 0.15:
            out, i = bytearray(text), 0
            while i < len(out):
                if dosmodel.islead(out[i]) and i + 1 < len(out):
                    i += 2
                    continue
                if 0x41 <= out[i] <= 0x5A:
                    out[i] += 0x20
                i += 1
            return bytes(out)
        if x < 0.17:
            return text.lower()
        return text

    def arg(self, m, before):
        r = self.r
        dirs = [n for n in m.nodes() if n.isdir]
        files = [n for n in m.nodes() if not n.isdir]
        form = r.choices(
            ['abs', 'root', 'drive', 'driverel', 'rel', 'dot', 'repeat',
             'ancestor', 'nosuch', 'file', 'baddrive', 'option', 'backslash',
             'longrel', 'dotted'],
            [24, 6, 4, 8, 14, 5, 5, 6, 2, 1, 2, 1, 3, 3, 2])[0]
        shallow = [n for n in dirs if n.parent is None or n.parent.parent is None]
        node = r.choice(shallow if r.random() < 0.5 else dirs)
        trail = r.random() < 0.2
        if form == 'abs':
            a = self.lower(node.drive) + b':\\' + self.lower(node.path())
        elif form == 'root':
            a = r.choice(m.order) + b':\\'
            trail = False
        elif form == 'drive':
            a = self.lower(r.choice(m.order)) + b':'
            trail = False
        elif form == 'driverel':
            d = node.drive
            a = self.lower(d) + b':' + self.rel(m.cwd[d], node)
        elif form in ('rel', 'dot'):
            start = m.cwd[m.current]
            if form == 'dot':
                a = r.choice([b'.', b'.\\', b'..', b'..\\..'] if start.parent
                             else [b'.', b'.\\', b'.', b'..'])
                trail = False
            else:
                same = [x for x in dirs if x.drive == m.current] or [start]
                a = self.rel(start, r.choice(same))
        elif form == 'repeat' and before:
            a = r.choice(before)
        elif form == 'ancestor' and before:
            a = r.choice(before)
            cut = a.rfind(b'\\')
            a = a[:cut] if cut > 2 else a[:3]
        elif form == 'nosuch':
            a = node.drive + b':\\' + node.path() + (b'\\' if node.parent else b'') + b'NOSUCH'
        elif form == 'file' and files:
            f = r.choice(files)
            a = f.drive + b':\\' + f.path()
        elif form == 'baddrive':
            a = r.choice([b'Q:\\', b'1:', b'q:', b'B:\\X'])
        elif form == 'option':
            a = r.choice([b'/h', b'-x', b'/?'])
        elif form == 'longrel':
            # A long way to a short place: NAME\.. again and again.
            start = m.cwd[m.current]
            same = [x for x in dirs if x.drive == m.current] or [start]
            a = self.rel(start, r.choice(same))
            kids = [k for k in start.kids if k.isdir and not k.noenter]
            if kids:
                k = r.choice(kids)
                a = (k.name + b'\\..\\') * r.randint(3, 20) + a
        elif form == 'dotted':
            a = node.drive + b':\\' + node.path() + (b'\\.' if node.parent else b'.')
            trail = r.random() < 0.3
        elif form == 'backslash':
            a = b'\\' + (node.path() if node.drive == m.current else b'')
        else:
            a = node.drive + b':\\' + node.path()
        if trail and not a.endswith(b'\\') and not a.endswith(b':'):
            a += b'\\'
        return a

    def rel(self, start, node):
        """A relative path from directory start to node (same drive)."""
        if start.drive != node.drive:
            return node.path()
        up = [start] + list(start.ancestors())
        down = [node] + list(node.ancestors())
        common = next(x for x in up if x in down)
        ups = up.index(common)
        names = [x.name for x in reversed(down[:down.index(common)])]
        parts = [b'..'] * ups + [self.lower(x) for x in names]
        if self.r.random() < 0.2:
            parts.insert(0, b'.')
        return b'\\'.join(parts) if parts else b'.'

    # Injected events.
    def injections(self):
        r = self.r
        out = []
        for _ in range(r.choice([0, 0, 0, 0, 1, 1, 2])):
            kind = r.choice(['dtaset', 'heap', 'farmem', 'break', 'outcap',
                             'keys', 'keys'])
            if kind == 'dtaset':
                out.append('fail dtaset %d' % r.randint(1, 60))
            elif kind == 'heap' and not any(l.startswith(('fail heap', 'farmem'))
                                           for l in out):
                out.append('fail heap %d' % r.randint(0, 10))
            elif kind == 'farmem' and not any(l.startswith(('fail heap', 'farmem'))
                                             for l in out):
                out.append('farmem %d' % r.choice([0, 1, 2, 3, 4, 5, 6, 8, 12, 20]))
            elif kind == 'break' and not any(l.startswith('break') for l in out):
                out.append('break %d' % r.choice([1, 2, 3] + list(range(4, 300))))
            elif kind == 'outcap' and not any(l.startswith('outcap') for l in out):
                out.append('outcap %d' % r.choice([0, 1, 19, 20, 40]
                                                  + list(range(0, 700))))
            elif kind == 'keys' and not any(l.startswith('key') for l in out):
                out += self.keys()
        return out

    def keys(self):
        r = self.r
        out, answers = [], []
        polls = r.sample(range(1, 60), r.randint(1, 3))
        for n in sorted(polls):
            out.append('key %d %s' % (n, ' '.join(
                r.choice(['q', 'k', 'y', 'n', 'space']) for _ in
                range(r.choice([1, 1, 2])))))
            answers += [r.choice(['x', '\\x0A', 'space', 'a'])
                        for _ in range(r.choice([0, 0, 0, 1, 2]))]
            answers.append(r.choices(['n', 'N', 'enter', 'y', 'Y', 'ctrl-c'],
                                     [6, 2, 4, 2, 1, 2])[0])
        out.append('answer ' + ' '.join(answers))
        return out
