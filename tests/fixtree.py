"""A golden case's fixture as a tree of nodes, for the runners that lay it
out as real files (hostrun.py, win/winrun.py): the d, f and cwd lines, as
fixture.py reads them, made into the tree, the walks of the program's path
arguments followed in the fixture's order and in the build's, listing
lines quoted as the program quotes them, and the tree written out. A
runner subclasses Fixture and Walks for what its build holds, looks up and
orders its own way."""

import calendar
import datetime
import os
import re
import stat

import golden  # golden.py registers itself under this name when it runs
import fixture

Skip = golden.Skip

MAXDEPTH = 30       # levels the walker handles
DOSPATH = 63        # longest directory path the sim's DOS accepts
BIGFILL = 1 << 26   # bytes of a filled file written out

# Bytes that make the program report an entry as a system entry.
SYSTEM = set(range(0x20)) | set(b'\x7f"*/:<>?|!')
_DEVICES = {b'CON', b'PRN', b'AUX', b'NUL', b'CONIN$', b'CONOUT$'} | {
    b'%s%d' % (d, i) for d in (b'COM', b'LPT') for i in range(1, 10)}
# A listing line, and the characters that make the program quote its path.
LISTING = re.compile(rb'^(rem del |    del |rem kept )(.*?)(\r?)$')
# A kept line's reason after its path: a blank, then words in parentheses.
REASON = re.compile(rb'^(.*?)( \([^()<>|%"]+\))$')
QUOTED = set(b' &()[]{}^=;!\'+,`~')


def same(a, b):
    return a == b


def ascii_nocase(a, b):
    return a.lower() == b.lower()


class Node:
    def __init__(self, name, parent, isdir):
        self.name = name          # bytes; b'' for a drive's root
        self.parent = parent
        self.isdir = isdir
        self.kids = []            # in fixture order
        self.attr = 0x10 if isdir else 0x20
        self.date = (10 << 9) | (1 << 5) | 1   # 1990-01-01
        self.time = 0
        self.content = (0, None, 0, None)      # fixture.Entry's content
        self.noenter = False

    def child(self, name, match=same):
        for k in self.kids:
            if match(k.name, name):
                return k
        return None

    def names(self):
        parts = []
        n = self
        while n.parent is not None:
            parts.append(n.name)
            n = n.parent
        return parts[::-1]

    def dospath(self):
        """The path below the drive's root, without the leading backslash."""
        return b'\\'.join(self.names())

    def counts(self):
        """A file the walk registers: not read-only, hidden, system nor a
        volume label."""
        return not self.isdir and not self.attr & 0x0F

    def walked(self):
        return self.isdir and not self.attr & 0x06


def system_name(name):
    """True for a name the program reports as a system entry: control
    characters and those of SYSTEM, a final blank or dot, a device."""
    return (any(b in SYSTEM for b in name) or name.endswith((b' ', b'.'))
            or name.split(b'.')[0].rstrip(b' ').upper() in _DEVICES)


def mtime_of(node):
    """UTC seconds for the node's date and time words."""
    d, t = node.date, node.time
    try:
        when = datetime.datetime(1980 + (d >> 9), (d >> 5) & 15, d & 31,
                                 t >> 11, (t >> 5) & 63, (t & 31) * 2)
    except ValueError:
        raise Skip('date 0x%04X time 0x%04X is no real moment' % (d, t))
    return calendar.timegm(when.timetuple())


# The directives that no build of real files can express, and why.
NOHOST = {
    'farmem': 'the size of far memory exists only on DOS',
    'xms': 'XMS exists only on DOS',
    'xmsfail': 'XMS exists only on DOS',
    'mount': 'mount: one folder behind two drives is the sim\'s '
             '(tests/win/probetest.py gives Wine two drive letters for one '
             'folder)',
    'touch': 'a file written between filefind calls exists only in the sim',
}


class Fixture:
    """The drives of a fixture, their trees and starting directories.
    A subclass says which names its build holds (check_name), which
    entries (check_entry), and what becomes of the directives that only
    the sim has but fail and those of NOHOST (SKIPS, directive)."""

    def __init__(self, lines, files=()):
        read = fixture.read(lines, files)
        self.roots = {d: Node(b'', None, True) for d in read.drives}
        self.current = read.drives[0]
        self.cwd = {}         # drive -> Node
        cwdlines = []
        for item in read.items:
            w = item.name
            if w == 'drives':
                continue
            if w == 'current':
                self.current = item.drive
            elif w == 'cwd':
                cwdlines.append(item)
            elif w in ('d', 'f'):
                self.entry(item)
            elif w == 'fail':
                raise Skip('injected %s failure exists only in the sim'
                           % item.what)
            elif w in NOHOST:
                raise Skip(NOHOST[w])
            else:
                self.directive(item)
        self.files = read.files   # the Entries of the file blocks
        for e in self.files:
            self.place(e).content = e.content
        for item in cwdlines:
            node = self.roots[item.drive]
            for part in item.names:
                node = node and (node.child(part)
                                 or node.child(part, ascii_nocase))
            if node is None or not node.isdir:
                raise Skip('starting directory %s is no directory of the '
                           'fixture' % item.word)
            self.cwd[item.drive] = node

    SKIPS = {}    # directive -> why the build cannot run a case with it

    def directive(self, item):
        """A fixture.Directive that the build says what becomes of: by
        default a Skip with its reason in SKIPS."""
        raise Skip(self.SKIPS.get(item.name)
                   or 'fixture directive %r: nothing stands for it on this '
                   'build' % item.name)

    def check_name(self, name):
        """Raises Skip for a name the build cannot hold."""

    def check_entry(self, node, path, isdir):
        """Raises Skip for an entry (its d or f line read) the build cannot
        hold."""

    def place(self, e):
        """The node of a fixture.Entry, made with its parents."""
        node = self.roots[e.drive]
        for part in e.names:
            self.check_name(part)
        for part in e.names[:-1]:
            k = node.child(part)
            if k is None:
                k = Node(part, node, True)
                node.kids.append(k)
            node = k
        k = node.child(e.names[-1])
        if k is None:
            k = Node(e.names[-1], node, e.isdir)
            node.kids.append(k)
        return k

    def entry(self, e):
        k = self.place(e)
        if not e.isdir:
            k.content = e.content
        if e.nomake:
            raise Skip('nomake: a folder where no file can be made '
                       'exists only in the sim')
        k.noenter = k.noenter or e.noenter
        for word in ('date', 'time', 'attr'):
            if word in e.given:
                setattr(k, word, getattr(e, word))
        self.check_entry(k, e.path, e.isdir)

    def cwd_of(self, drive):
        return self.cwd.get(drive, self.roots[drive])

    def nodes(self):
        """(drive, node) of every node, drives sorted, each tree in
        fixture order, a directory before what it holds."""
        stack = sorted(self.roots.items(), reverse=True)
        while stack:
            drive, n = stack.pop()
            yield drive, n
            stack.extend((drive, k) for k in reversed(n.kids))


def walk_events(node, depth, key, events):
    """Appends what the walk of node meets: ('file', node) in scan order,
    'overflow' on a 31st level and 'noenter' at a directory that cannot
    be entered (and returns False there). key sorts the entries of a
    directory as the build lists them; None: in fixture order."""
    if depth > MAXDEPTH:
        events.append('overflow')
        return False
    if len(node.dospath()) > DOSPATH:
        raise Skip('directory deeper than DOS paths reach')
    kids = sorted(node.kids, key=key) if key else node.kids
    events.extend(('file', k) for k in kids if k.counts())
    for k in kids:
        if k.walked() and k.noenter:
            events.append('noenter')
            return False
        if k.walked() and not walk_events(k, depth + 1, key, events):
            return False
    return True


def listed(events):
    """The events that can write a line: a file whose name, size, date and
    time no other walked file shares is never listed and never makes a
    line of another, so its place in the order does not matter."""
    def key(n):
        return n.name, n.content[0], n.date, n.time
    nodes = {}
    for e in events:
        if e not in ('overflow', 'noenter'):
            nodes.setdefault(key(e[1]), set()).add(e[1])
    return [e for e in events
            if e in ('overflow', 'noenter') or len(nodes[key(e[1])]) > 1]


class Walks:
    """Follows the program through its path arguments as DOS would, to
    see which trees it walks, and checks that each meets its files with
    copies in the same order on the build as in the fixture. A subclass
    gives the build's order (order_key, ORDER), how it looks a name up
    (find), splits a path (split) and what in an argument it cannot
    express (check_arg)."""

    ORDER = None   # the build's order of names, for the skip message

    def __init__(self, fx):
        self.fx = fx
        self.cwd = {d: fx.cwd_of(d) for d in fx.roots}
        self.tops = []  # (drive, directory) of each tree walked whole

    def order_key(self, node):
        raise NotImplementedError

    def find(self, node, part):
        """The entry of directory node that part names, None for none;
        Skip where DOS and the build would differ."""
        return node.child(part)

    def split(self, path):
        return path.split(b'\\')

    def check_arg(self, a):
        """Raises Skip for a path argument the build cannot express."""

    def resolve(self, start, parts):
        """The directory node that parts lead to from start, None when the
        change of directory fails."""
        node = start
        for part in parts:
            if part == b'':
                raise Skip('empty name in an argument')
            if part == b'.':
                continue
            if part == b'..':
                if node.parent is None:
                    raise Skip('".." above a drive\'s root')
                node = node.parent
                continue
            k = self.find(node, part)
            if k is None or not k.isdir or k.noenter:
                return None
            node = k
        if len(node.dospath()) > DOSPATH:
            raise Skip('argument deeper than DOS paths reach')
        return node

    def check(self, args):
        """Walks the arguments; returns how many the program reads: it
        stops at an option, an invalid drive, a failed change of directory
        and a walk that ends early."""
        dos, build = [], []
        reached = 0
        for a in args:
            reached += 1
            if a[:1] in (b'/', b'-'):
                break
            self.check_arg(a)
            path = a
            names = self.split(path)
            if len(path) >= 2 and len(names) > 1 and names[-1] == b'' \
                    and path[-2:-1] != b':':
                path = path[:-1]
            drive = self.fx.current
            if path[1:2] == b':':
                drive = path[:1].upper()
                if drive not in self.fx.roots:
                    break   # Invalid drive.
                path = path[2:]
            if path.startswith(b'\\'):
                start, path = self.fx.roots[drive], path[1:]
            else:
                start = self.cwd[drive]
            node = self.resolve(start, self.split(path) if path else [])
            if node is None:
                break       # exchdir failed.
            ok = walk_events(node, 1, None, dos)
            walk_events(node, 1, self.order_key, build)
            if not ok:
                break
            self.tops.append((drive, node))
            # The start drive's directory is current again; another drive
            # is left at the walked directory's parent.
            if drive != self.fx.current:
                self.cwd[drive] = node.parent or node
        if listed(dos) != listed(build):
            raise Skip('the walk meets copies in another order than '
                       + self.ORDER)
        return reached


def quote_listing(data, place=None):
    """data with each listing line's path as place(path) gives it (None
    leaves the line as it is; no place: the path itself), in the double
    quotes the program writes around a path that needs them."""
    lines = data.split(b'\n')
    for i, line in enumerate(lines):
        m = LISTING.match(line)
        if not m:
            continue
        path, why = m.group(2), b''
        r = REASON.match(path) if m.group(1) == b'rem kept ' else None
        if r:
            path, why = r.group(1), r.group(2)
        p = place(path) if place else path
        if p is None:
            continue
        if any(b in QUOTED for b in p):
            p = b'"' + p + b'"'
        lines[i] = m.group(1) + p + why + m.group(3)
    return b'\n'.join(lines)


def write_content(path, content, whole=True):
    """The file's bytes (whole), else its size alone, for a program that
    only compares sizes; a file of zeros is sparse but for its last byte."""
    size, data, fill, last = content
    with open(path, 'wb') as f:
        if data is not None:
            f.write(data)
            return
        if whole and fill and size > BIGFILL:
            raise Skip('a file of %d bytes of 0x%02X: too big to write out'
                       % (size, fill))
        try:
            if whole and fill:
                f.write(bytes([fill]) * (size - 1))
            else:
                f.truncate(size - 1 if whole and size else size)
                f.seek(0, os.SEEK_END)
            if whole and size:
                f.write(bytes([last]))
        except OSError as e:
            raise Skip('cannot make a file of %d bytes here: %s'
                       % (size, e))


def layout(fx, path_of, whole=True, hide=None):
    """Writes the tree out, path_of(drive, node) the host path of a node:
    files with their contents (write_content) and their date and time as
    mtime, read-only entries without write bits, noenter directories of
    mode 000, hidden and system bits through hide(path, bits) on a build
    that has them. Volume labels, which no directory lists, are left out."""
    readonly, noenter = [], []
    for drive, node in fx.nodes():
        path = path_of(drive, node)
        if node.attr & 0x08:
            continue
        if node.isdir:
            os.makedirs(path, exist_ok=True)
        else:
            write_content(path, node.content, whole)
            t = mtime_of(node)
            os.utime(path, (t, t))
        if node.attr & 0x06 and hide:
            hide(path, node.attr & 0x06)
        if node.attr & 0x01:
            readonly.append(path)
        if node.noenter:
            noenter.append(path)
    # Deepest first, so that a directory is written before it turns read-only.
    for path in sorted(readonly, key=len, reverse=True):
        os.chmod(path, stat.S_IMODE(os.stat(path).st_mode) & ~0o222)
    for path in noenter:
        os.chmod(path, 0)
