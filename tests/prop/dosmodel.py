"""A small model of a simulated DOS machine, read from its fixture lines,
and of what kesp's arguments make it walk.

This is the checker's own statement of the rules (README, FORMAT.md):

- Paths: `\\` separates names, except a 5Ch that is the second byte of a
  Shift-JIS character; names match without regard to ASCII case; `.` and
  `..` work (`..` above a root fails); an empty name fails; every
  directory the change passes into must be enterable; a result longer than
  63 bytes (below the root) fails.
- An argument: one starting with `/` or `-` is an option (the usage text,
  the run stops). A trailing separator backslash is cut unless the
  argument is a root (`\\`, `X:\\`). `X:` selects drive X (any case; a
  letter no drive has, or no letter, is "Invalid drive."); what follows is
  changed into on that drive; nothing after `X:` means that drive's
  current directory. Without `X:` the path is on the start drive.
- Each argument is resolved against the state the walks before it left:
  the start drive and its directory are current again after each, while
  another drive keeps the directory its walk's last move to the parent
  reached (the parent of the walked directory, a root staying a root).
- The walk of a directory (level 1) takes its files and, at every level,
  the subdirectories that are neither hidden nor system. Entering one
  stops the run when it is at level 31 ("Stack overflow."), cannot be
  entered (noenter) or its path is longer than 63 bytes ("NAME: exchdir
  failed."); the walk never passes such a directory.
- A file is listable when none of read-only, hidden, system, volume or
  directory is set in its attribute byte.

What the model refuses (Unmodelled): an argument whose directory is, or
lies below, a hidden or system directory (README does not say whether a
directory named on the command line counts as walked), and a start
directory below a noenter one.
"""

import os
import sys

import golden  # noqa: E402  (its byte helpers: unescape, date and time words)

import fixture  # noqa: E402  (the reader of the fixture lines)

MAXLEVEL = 30      # levels a walk may reach; level 31 is "Stack overflow."
DOSPATH = 63       # longest directory path below a root that DOS accepts
A_RDONLY, A_HIDDEN, A_SYSTEM, A_VOLUME, A_DIR = 0x01, 0x02, 0x04, 0x08, 0x10
NOT_LISTABLE = A_RDONLY | A_HIDDEN | A_SYSTEM | A_VOLUME | A_DIR
PROMPT = b'Suspended. Abort(y/[n])? '


class Unmodelled(Exception):
    """A machine or argument outside what the model states."""


# Fixture lines the sim would refuse (its status 98): those the reader
# refuses, and those that its tree shows wrong.
BadFixture = fixture.BadLine


# Bytes COMMAND.COM splits an argument at (or takes for a switch or a
# redirection): a name holding one is a system entry.
SPLIT = set(range(0x21)) | set(b'",/;<=>|')


def splits(name):
    return any(c in SPLIT for c in name)


islead = golden.islead          # a Shift-JIS character's first byte
split_keep = golden.split_keep  # names at separator backslashes, empty ones kept


def ends_in_separator(path):
    """True when the last byte of path is a separator backslash (scanned
    from the start, so a Shift-JIS second byte 5Ch is none)."""
    i, last_sep = 0, False
    while i < len(path):
        if islead(path[i]) and i + 1 < len(path):
            i += 2
            last_sep = False
        else:
            last_sep = path[i] == 0x5C
            i += 1
    return last_sep


def fold(name):
    """ASCII letters upper-cased, Shift-JIS second bytes left alone."""
    out, i = bytearray(name), 0
    while i < len(out):
        if islead(out[i]):
            i += 2
            continue
        if 0x61 <= out[i] <= 0x7A:
            out[i] -= 0x20
        i += 1
    return bytes(out)


class Node:
    __slots__ = ('name', 'parent', 'kids', 'attr', 'size', 'date', 'time',
                 'noenter', 'drive', 'isdir')

    def __init__(self, name, parent, isdir, drive):
        self.name = name
        self.parent = parent
        self.kids = []
        self.isdir = isdir
        self.drive = drive
        self.attr = A_DIR if isdir else 0x20
        self.size = 0
        self.date = (10 << 9) | (1 << 5) | 1
        self.time = 0
        self.noenter = False

    def child(self, name):
        want = fold(name)
        for k in self.kids:
            if fold(k.name) == want:
                return k
        return None

    def path(self):
        """Path below the root, without the leading backslash."""
        parts, n = [], self
        while n.parent is not None:
            parts.append(n.name)
            n = n.parent
        return b'\\'.join(reversed(parts))

    def full(self):
        """X:\\PATH, as a listing line writes it (before %% doubling)."""
        return self.drive + b':\\' + self.path()

    def ancestors(self):
        n = self.parent
        while n is not None:
            yield n
            n = n.parent

    def key(self):
        return (self.name, self.size, self.date, self.time)

    def rank(self):
        """Place in its directory's search order (the fixture's order)."""
        return self.parent.kids.index(self)

    def why_not(self):
        return 'attr 0x%02X' % self.shown()

    def shown(self):
        """The attribute the walk sees: a name that splits is a system one."""
        return self.attr | (A_SYSTEM if splits(self.name) else 0)

    def listable(self):
        return not self.isdir and not (self.shown() & NOT_LISTABLE)

    def __repr__(self):
        return 'Node(%r)' % self.full()


class Machine:
    """The fixture's drives and trees, current drive and directories, and
    its injected events, from its directive lines (str)."""

    def __init__(self, lines):
        read = fixture.read(lines)
        self.order = list(read.drives)
        self.roots = {d: Node(b'', None, True, d) for d in self.order}
        self.current = self.order[0]
        self.cwd = {}
        self.keys = []        # (poll, [key bytes])
        self.answers = []     # key bytes (ints)
        self.dtafail = []
        self.heap = None
        self.breaks = []
        self.outcap = None
        self.farmem = None
        cwdlines, currentline = [], None
        for item in read.items:
            w = item.name
            if w == 'drives':
                continue
            if w in ('d', 'f'):
                self.entry(item)
            elif w == 'cwd':
                cwdlines.append(item)
            elif w == 'current':
                currentline = item
            elif w == 'key':
                self.keys.append((item.poll, item.keys))
            elif w == 'answer':
                self.answers.extend(item.keys)
            elif w == 'fail':
                if item.what == 'dtaset':
                    self.dtafail.append(item.count)
                elif item.what == 'heap':
                    self.heap = item.count
                else:
                    raise Unmodelled('fail ' + item.what)
            elif w == 'break':
                self.breaks.append(item.count)
            elif w == 'outcap':
                self.outcap = item.count
            elif w == 'farmem':
                self.farmem = item.count
            else:
                raise Unmodelled('directive ' + w)
        for item in cwdlines:
            node = self.roots[item.drive]
            for p in item.names:
                k = node.child(p)
                if k is None or not k.isdir:
                    raise BadFixture('no such cwd')
                node = k
            if len(node.path()) > DOSPATH:
                raise BadFixture('cwd too long')
            self.cwd[item.drive] = node
        for d, r in self.roots.items():
            self.cwd.setdefault(d, r)
        if currentline:
            self.current = currentline.drive

    def entry(self, e):
        """A fixture.Entry into the tree."""
        node = self.roots[e.drive]
        for p in e.names[:-1]:
            k = node.child(p)
            if k is None:
                k = Node(p, node, True, e.drive)
                node.kids.append(k)
            elif not k.isdir:
                raise BadFixture('file as parent in ' + e.word)
            node = k
        k = node.child(e.names[-1])
        if k is not None and not (e.isdir and k.isdir):
            raise BadFixture('listed twice: ' + e.word)
        if k is None:
            k = Node(e.names[-1], node, e.isdir, e.drive)
            node.kids.append(k)
        k.noenter = k.noenter or e.noenter
        if e.given & {'size', 'data'}:
            k.size = e.content[0]
        for word in ('date', 'time', 'attr'):
            if word in e.given:
                setattr(k, word, getattr(e, word))

    def nodes(self):
        stack = [self.roots[d] for d in reversed(self.order)]
        while stack:
            n = stack.pop()
            yield n
            stack.extend(reversed(n.kids))

    def resolve_file(self, path):
        """The node a listing line's path (bytes, %% already undone) names,
        or None: X:\\NAME\\...\\NAME, names in any case, the last a file."""
        if len(path) < 4 or path[1:3] != b':\\':
            return None
        node = self.roots.get(path[:1].upper())
        if node is None:
            return None
        parts = split_keep(path[3:])
        for i, p in enumerate(parts):
            if not p:
                return None
            k = node.child(p)
            if k is None or (k.isdir != (i < len(parts) - 1)):
                return None
            node = k
        return node


# What an argument leads to.
class Step:
    """One argument's fate: kind is 'walk' (node: the walked directory),
    'option', 'baddrive' or 'nosuch' (message: the exchdir message)."""

    def __init__(self, kind, arg, node=None, message=None, drive=None):
        self.kind, self.arg, self.node = kind, arg, node
        self.message, self.drive = message, drive


def cut_trailing(arg):
    if arg in (b'\\',) or (len(arg) == 3 and arg[1:] == b':\\'):
        return arg
    if len(arg) >= 2 and ends_in_separator(arg):
        return arg[:-1]
    return arg


def change(m, cwd, drive, rest):
    """Node that changing drive's directory to rest (bytes, after any X:)
    reaches from cwd[drive], or None when DOS refuses."""
    parts = split_keep(rest)
    node = cwd[drive]
    if parts[0] == b'':
        node = m.roots[drive]
        parts = parts[1:]
        if parts == [b'']:
            return node
    for p in parts:
        if p == b'':
            return None
        if p == b'..':
            if node.parent is None:
                return None
            node = node.parent
        elif p != b'.':
            k = node.child(p)
            if k is None or not k.isdir:
                return None
            node = k
        if node.noenter:
            return None
    if len(node.path()) > DOSPATH:
        return None
    return node


def resolve(m, cwd, arg):
    """The Step of one argument (bytes) with the drives' directories cwd."""
    if arg[:1] in (b'/', b'-'):
        return Step('option', arg)
    a = cut_trailing(arg)
    if len(a) >= 2 and a[1:2] == b':':
        letter = a[:1]
        if b'a' <= letter <= b'z':
            letter = letter.upper()
        if not (b'A' <= letter <= b'Z') or letter not in m.roots:
            return Step('baddrive', arg)
        drive, rest = letter, a[2:]
    else:
        drive, rest = m.current, a
    if rest == b'':
        return Step('walk', arg, cwd[drive], drive=drive)
    node = change(m, cwd, drive, rest)
    if node is None:
        return Step('nosuch', arg, message=a + b': exchdir failed.', drive=drive)
    return Step('walk', arg, node, drive=drive)


class Tree:
    """What the walk of one directory meets: its listable files (level <=
    30, through no hidden or system directory) and blockers, the
    directories whose entering stops the run, with the messages possible
    there."""

    def __init__(self, top):
        self.top = top
        self.files = []
        self.dirs = []
        self.blockers = []     # (node, {messages})
        stack = [(top, 1)]
        while stack:
            d, level = stack.pop()
            self.dirs.append(d)
            for k in d.kids:
                if not k.isdir:
                    if k.listable():
                        self.files.append(k)
                    continue
                if k.shown() & (A_HIDDEN | A_SYSTEM):
                    continue
                msgs = set()
                if level + 1 > MAXLEVEL:
                    msgs.add(b'Stack overflow.')
                if k.noenter or len(k.path()) > DOSPATH:
                    msgs.add(k.name + b': exchdir failed.')
                    msgs.add(k.full() + b': exchdir failed.')
                if msgs:
                    self.blockers.append((k, msgs))
                else:
                    stack.append((k, level + 1))


class Plan:
    """What the arguments make a run do, as far as the model states it:

    steps     the Steps of the arguments the run reaches, in order
    trees     the Tree of each walked step (None for the others)
    stop      None when nothing in the machine itself stops the run, else
              the set of possible stops: messages (bytes) or 'usage'
    final     {drive: node} every drive's directory after a run: as at start
    files     {node: index of the first argument whose walk meets it}
    """

    def __init__(self, m, args):
        cwd = dict(m.cwd)
        start = m.current
        startdir = m.cwd[start]
        self.m, self.steps, self.trees, self.stop = m, [], [], None
        self.files = {}
        self.touched = set()       # drives an argument reached
        if startdir.noenter or any(a.noenter for a in startdir.ancestors()):
            raise Unmodelled('start directory below a noenter directory')
        for i, arg in enumerate(args or [b'']):
            st = resolve(m, cwd, arg) if args else Step('walk', b'', cwd[start], drive=start)
            self.steps.append(st)
            if st.kind == 'option':
                self.trees.append(None)
                self.stop = {'usage'}
                break
            if st.kind == 'baddrive':
                self.trees.append(None)
                self.stop = {b'Invalid drive.'}
                break
            self.touched.add(st.drive)
            if st.kind == 'nosuch':
                self.trees.append(None)
                self.stop = {st.message}
                break
            n = st.node
            if n.shown() & (A_HIDDEN | A_SYSTEM) or any(
                    a.shown() & (A_HIDDEN | A_SYSTEM) for a in n.ancestors()):
                raise Unmodelled('argument %r names a directory at or below a '
                                 'hidden or system one' % arg)
            t = Tree(n)
            self.trees.append(t)
            for f in t.files:
                self.files.setdefault(f, i)
            if t.blockers:
                self.stop = set()
                for _, msgs in t.blockers:
                    self.stop |= msgs
                break
        self.final = cwd  # every drive is put back where it was

    def groups(self):
        """{key: [files]} of the listable files the walks meet, with two
        or more members."""
        g = {}
        for f in self.files:
            g.setdefault(f.key(), []).append(f)
        return {k: v for k, v in g.items() if len(v) > 1}
