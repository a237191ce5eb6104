"""Runs a golden case against the POSIX build of kesp (golden.py --build host).

The host has one drive, Z:, whose root is the host's /. Each drive X of a
case is laid out as the directory T/X of a fresh temporary directory T, so
that C:\\WORK becomes T/C/WORK, written Z:\\<T>\\C\\WORK in the script; an
argument X:\\PATH becomes Z:\\<T>\\X\\PATH (z: for x:), a letter that names no
drive of the case stays as it is (the host refuses it too). The expected
output is translated to match, quotes included where the host puts them.
Files get their bytes (data=, fill=, last=, the `--- file` blocks); a file
block's listing lines are translated the same way, so that a script given to
kespchk names the host's files. A case whose behaviour depends on something
the host cannot reproduce raises golden.Skip.

What does not carry over, and why:
- keys and answers need a terminal (tests/host/pty_test.py types them);
- injected set-DTA and heap failures exist only in the sim;
- hidden, system and volume-label entries, Shift-JIS bytes, names starting
  with '.' or holding bytes the host reports as system: the host derives
  attributes from the name and the file type;
- noenter when running as root, whom permissions do not stop (otherwise
  such a directory gets mode 000);
- entry orders other than byte order of names: the host sorts each
  directory (checked on the walk itself: only the order in which files
  with copies are met matters, so, say, an empty directory or a file
  without copies out of order is harmless);
- names matched regardless of case: the host is case-sensitive;
- drive-relative paths (D:, D:SUB) and paths from the current drive's root
  (\\, \\SUB): the host has no per-drive current directory, and its root is
  the real /;
- option arguments written /x become -x, the host's only option form;
- a file of more than BIGFILL bytes of a value other than zero: the sim
  keeps it in a few bytes, the host would have to write it all.
"""

import calendar
import datetime
import os
import re
import stat
import subprocess
import sys


import golden  # golden.py registers itself under this name when it runs

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'host'))
import hostlib  # noqa: E402

Skip = golden.Skip

# Bytes that make the host report an entry as a system entry.
_UNSAFE = set(range(0x20)) | {0x7F} | set(b'"*/:<>?\\|!')
_DEVICES = {b'CON', b'PRN', b'AUX', b'NUL', b'CONIN$', b'CONOUT$'} | {
    b'%s%d' % (d, i) for d in (b'COM', b'LPT') for i in range(1, 10)}
# Characters that make the host quote a listing line's path.
_QUOTED = set(b' &()[]{}^=;!\'+,`~')
_LISTING = re.compile(rb'^(rem del |    del |rem kept )([A-Z]):\\(.*?)(\r?)$')
_EXCHDIR = re.compile(rb'^([A-Za-z]):\\(.*): exchdir failed\.$')
MAXDEPTH = 30   # levels the walker handles
DOSPATH = 63    # longest directory path the sim's DOS accepts
BIGFILL = 1 << 26  # bytes of a filled file the host writes out


class Node:
    def __init__(self, name, parent, isdir):
        self.name = name          # bytes; b'' for a drive's root
        self.parent = parent
        self.isdir = isdir
        self.kids = []            # in fixture order
        self.attr = 0x10 if isdir else 0x20
        self.date = (10 << 9) | (1 << 5) | 1   # 1990-01-01
        self.time = 0
        self.size = 0
        self.data = None          # a file's bytes, or size bytes of fill
        self.fill = 0             # of which the last is last
        self.last = 0
        self.noenter = False

    def child(self, name):
        for k in self.kids:
            if k.name == name:
                return k
        return None

    def child_nocase(self, name):
        for k in self.kids:
            if k.name.lower() == name.lower():
                return k
        return None

    def dospath(self):
        """The path below the drive's root, without the leading backslash."""
        parts = []
        n = self
        while n.parent is not None:
            parts.append(n.name)
            n = n.parent
        return b'\\'.join(reversed(parts))


def check_name(name):
    if any(b >= 0x80 for b in name):
        raise Skip('name with Shift-JIS bytes: %s' % golden.escape(name))
    if name.startswith(b'.'):
        raise Skip('name starting with ".", hidden on the host: %s'
                   % golden.escape(name))
    if (any(b in _UNSAFE for b in name) or name.endswith((b' ', b'.'))
            or name.split(b'.')[0].rstrip(b' ').upper() in _DEVICES):
        raise Skip('name the host reports as a system entry: %s'
                   % golden.escape(name))


def mtime_of(node):
    """UTC seconds for the node's date and time words."""
    d, t = node.date, node.time
    try:
        when = datetime.datetime(1980 + (d >> 9), (d >> 5) & 15, d & 31,
                                 t >> 11, (t >> 5) & 63, (t & 31) * 2)
    except ValueError:
        raise Skip('date 0x%04X time 0x%04X is no real moment' % (d, t))
    return calendar.timegm(when.timetuple())


class Fixture:
    def __init__(self, lines, files=()):
        self.roots = {}       # drive letter (bytes) -> root Node
        self.current = None
        self.cwd = {}         # drive -> Node
        cwdlines = []
        for line in lines:
            words = line.split()
            if not words or words[0].startswith('#'):
                continue
            w = words[0]
            if w == 'drives':
                for x in words[1:]:
                    self.roots[x.encode()] = Node(b'', None, True)
                if self.current is None:
                    self.current = words[1].encode()
            elif w == 'current':
                self.current = words[1].encode()
            elif w == 'cwd':
                cwdlines.append(words)
            elif w in ('d', 'f'):
                self.entry(w == 'd', words)
            elif w in ('key', 'answer'):
                raise Skip('keys need a terminal (tests/host/pty_test.py)')
            elif w == 'fail':
                raise Skip('injected %s failure exists only in the sim'
                           % words[1])
            elif w == 'farmem':
                raise Skip('the size of far memory exists only on DOS')
            elif w == 'break':
                raise Skip('a Ctrl-C at a DOS service call exists only in the '
                           'sim (tests/host/stop_test.py sends signals)')
            elif w == 'console':
                raise Skip('the DOS console exists only in the sim '
                           '(tests/host/chk_test.py shows the host\'s progress line)')
            elif w == 'outcap':
                raise Skip('a disk of a given size exists only in the sim '
                           '(tests/host/stop_test.py fills real ones)')
            else:
                raise Skip('unknown fixture directive %r' % w)
        for path, data in files:
            self.addfile(path, data)
        for words in cwdlines:
            node = self.roots[words[1].encode()]
            for part in golden.split_path(golden.unescape(words[2])):
                node = node.child(part)
            self.cwd[words[1].encode()] = node

    def place(self, isdir, path):
        """The node of path (bytes, X:\\NAME...), made with its parents."""
        node = self.roots[path[:1]]
        parts = golden.split_path(path[3:])
        for part in parts:
            check_name(part)
        for part in parts[:-1]:
            k = node.child(part)
            if k is None:
                k = Node(part, node, True)
                node.kids.append(k)
            node = k
        k = node.child(parts[-1])
        if k is None:
            k = Node(parts[-1], node, isdir)
            node.kids.append(k)
        return k

    def entry(self, isdir, words):
        path = golden.unescape(words[1])
        k = self.place(isdir, path)
        if not isdir:
            k.size, k.data, k.fill, k.last = golden.file_content(words[2:])
        for opt in words[2:]:
            if opt == 'noenter':
                if os.geteuid() == 0:
                    raise Skip('noenter: permissions do not stop root')
                k.noenter = True
                continue
            key, value = opt.split('=', 1)
            if key == 'date':
                k.date = golden.date_word(value)
            elif key == 'time':
                k.time = golden.time_word(value)
            elif key == 'attr':
                k.attr = golden.attr_word(value, isdir)
        if k.attr & 0x0E:
            raise Skip('hidden, system or volume-label attribute on %s'
                       % golden.escape(path))

    def addfile(self, path, data):
        """A `--- file` block's file, with its parents."""
        k = self.place(False, path)
        k.size, k.data = len(data), data

    def nodes(self):
        stack = [(d, r) for d, r in sorted(self.roots.items())]
        while stack:
            drive, n = stack.pop()
            yield drive, n
            stack.extend((drive, k) for k in n.kids)


def walk_events(node, depth, hostorder, events):
    """Appends what the walk of node meets: ('file', node) in scan order,
    'overflow' on a 31st level and 'noenter' at a directory that cannot
    be entered (and returns False there)."""
    if depth > MAXDEPTH:
        events.append('overflow')
        return False
    if len(node.dospath()) > DOSPATH:
        raise Skip('directory deeper than DOS paths reach')
    kids = sorted(node.kids, key=lambda k: k.name) if hostorder else node.kids
    events.extend(('file', k) for k in kids if not k.isdir)
    for k in kids:
        if k.isdir and k.noenter:
            events.append('noenter')
            return False
        if k.isdir and not walk_events(k, depth + 1, hostorder, events):
            return False
    return True


def listed(events):
    """The events that can write a line: a file whose name, size, date and
    time no other walked file shares is never listed and never makes a
    line of another, so its place in the order does not matter."""
    nodes = {}
    for e in events:
        if e not in ('overflow', 'noenter'):
            nodes.setdefault(key(e[1]), set()).add(e[1])
    return [e for e in events
            if e in ('overflow', 'noenter') or len(nodes[key(e[1])]) > 1]


def key(node):
    return node.name, node.size, node.date, node.time


class Translator:
    def __init__(self, fx, top):
        self.fx = fx
        self.tdir = os.fsencode(top)[1:].replace(b'/', b'\\')

    def hostdir(self, drive, rest, lower=False):
        """The host's DOS form of the drive's path rest (below its root)."""
        return ((b'z' if lower else b'Z') + b':\\' + self.tdir + b'\\'
                + drive + b'\\' + rest)

    def resolve(self, start, parts):
        """The directory node that parts lead to from start, None when the
        change of directory fails; Skip where DOS and the host differ."""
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
            k = node.child(part)
            if k is None and node.child_nocase(part) is not None:
                raise Skip('argument matches a name only regardless of case: '
                           + golden.escape(part))
            if k is None or not k.isdir:
                return None
            node = k
        if len(node.dospath()) > DOSPATH:
            raise Skip('argument deeper than DOS paths reach')
        return node

    def args(self, args):
        """Host arguments for the case's arguments, checking on the way
        that every walk meets its files in the same order on both."""
        out = []
        dos, host = [], []
        live = True   # the program still gets to this argument
        for a in args:
            if not live:
                out.append(a)
                continue
            if a[:1] in (b'/', b'-'):
                out.append(b'-' + a[1:])
                live = False
                continue
            if any(b >= 0x80 for b in a):
                raise Skip('argument with Shift-JIS bytes')
            if b'/' in a:
                raise Skip('"/" inside an argument separates names only on '
                           'the host')
            path = a
            if len(path) >= 2 and path.endswith(b'\\') and path[-2:-1] != b':':
                path = path[:-1]
            if len(path) >= 2 and path[1:2] == b':':
                letter = path[:1]
                drive = letter.upper()
                if drive not in self.fx.roots:
                    if drive == b'Z':
                        raise Skip('drive Z exists on the host')
                    out.append(a)   # invalid on both
                    live = False
                    continue
                rest = path[2:]
                if not rest.startswith(b'\\'):
                    raise Skip('drive-relative path %s: the host keeps no '
                               'current directory per drive' % golden.escape(a))
                start = self.fx.roots[drive]
                parts = [p for p in rest[1:].split(b'\\')] if rest != b'\\' else []
                out.append(self.hostdir(drive, a[3:], letter != drive))
            else:
                if path.startswith(b'\\'):
                    raise Skip('path from the root of the current drive: on '
                               'the host that is the real /')
                start = self.fx.cwd.get(self.fx.current,
                                        self.fx.roots[self.fx.current])
                parts = path.split(b'\\')
                out.append(a)
            node = self.resolve(start, parts)
            if node is None:
                live = False
                continue
            ok = walk_events(node, 1, False, dos)
            walk_events(node, 1, True, host)
            if not ok:
                live = False
        if listed(dos) != listed(host):
            raise Skip('the walk meets copies in another order than byte '
                       'order of names')
        return out

    def path(self, m):
        drive, rest = m.group(2).upper(), m.group(3)
        return self.hostdir(drive, rest, m.group(2) != drive)

    def stdout(self, data):
        lines = data.split(b'\n')
        for i, line in enumerate(lines):
            m = _LISTING.match(line)
            if m:
                p = self.path(m)
                if any(b in _QUOTED for b in p):
                    p = b'"' + p + b'"'
                lines[i] = m.group(1) + p + m.group(4)
        return b'\n'.join(lines)

    def nocase_only(self, start, rest):
        """True when the path rest, below the node start, names an entry
        only regardless of case: on the host, nothing."""
        exact = anycase = start
        for part in golden.split_path(rest):
            exact = exact and exact.child(part)
            anycase = anycase and anycase.child_nocase(part)
        return exact is None and anycase is not None

    def script(self, data):
        """A file block's bytes, its listing lines translated as the
        expected output's are."""
        for line in data.split(b'\n'):
            m = _LISTING.match(line)
            if m and self.nocase_only(self.fx.roots.get(m.group(2).upper()),
                                      m.group(3).replace(b'%%', b'%')):
                raise Skip('a script line names its file only regardless of '
                           'case: ' + golden.escape(line))
        return self.stdout(data)

    def fileargs(self, args):
        """Host arguments for kespchk's arguments: names of files, not of
        trees to walk."""
        out = []
        for a in args:
            if a[:1] in (b'/', b'-'):
                out.append(b'-' + a[1:])
                continue
            if any(b >= 0x80 for b in a):
                raise Skip('argument with Shift-JIS bytes')
            if b'/' in a:
                raise Skip('"/" inside an argument separates names only on '
                           'the host')
            start = self.fx.cwd.get(self.fx.current,
                                    self.fx.roots[self.fx.current])
            rest = a
            if a[1:2] == b':':
                drive = a[:1].upper()
                if drive not in self.fx.roots:
                    if drive == b'Z':
                        raise Skip('drive Z exists on the host')
                    out.append(a)   # invalid on both
                    continue
                if a[2:3] != b'\\':
                    raise Skip('drive-relative path %s: the host keeps no '
                               'current directory per drive' % golden.escape(a))
                start, rest = self.fx.roots[drive], a[3:]
                out.append(self.hostdir(drive, rest, a[:1] != drive))
            elif a.startswith(b'\\'):
                raise Skip('path from the root of the current drive: on the '
                           'host that is the real /')
            else:
                out.append(a)   # the host runs in the current directory too
            if self.nocase_only(start, rest):
                raise Skip('argument matches a name only regardless of case: '
                           + golden.escape(a))
        return out

    def stderr(self, data):
        lines = data.split(b'\n')
        for i, line in enumerate(lines):
            m = _EXCHDIR.match(line)
            if m and m.group(1).upper() in self.fx.roots:
                lines[i] = (self.hostdir(m.group(1).upper(), m.group(2),
                                         m.group(1).islower())
                            + b': exchdir failed.')
        return b'\n'.join(lines)


def write_content(path, node):
    """The file's bytes; one of zeros is sparse, but for its last byte."""
    with open(path, 'wb') as f:
        if node.data is not None:
            f.write(node.data)
            return
        if node.fill and node.size > BIGFILL:
            raise Skip('a file of %d bytes of 0x%02X: too big to write out'
                       % (node.size, node.fill))
        try:
            if node.fill:
                f.write(bytes([node.fill]) * (node.size - 1))
            else:
                f.truncate(node.size - 1 if node.size else 0)
                f.seek(0, os.SEEK_END)
            if node.size:
                f.write(bytes([node.last]))
        except OSError as e:
            raise Skip('cannot make a file of %d bytes here: %s'
                       % (node.size, e))


def layout(fx, top):
    readonly, noenter = [], []
    for drive, node in fx.nodes():
        path = os.path.join(os.fsencode(top), drive,
                            *node.dospath().split(b'\\'))
        if node.isdir:
            os.makedirs(path, exist_ok=True)
        else:
            write_content(path, node)
            t = mtime_of(node)
            os.utime(path, (t, t))
        if node.attr & 0x01:
            readonly.append(path)
        if node.noenter:
            noenter.append(path)
    # Deepest first, so that a directory is written before it turns read-only.
    for path in sorted(readonly, key=len, reverse=True):
        os.chmod(path, stat.S_IMODE(os.stat(path).st_mode) & ~0o222)
    for path in noenter:
        os.chmod(path, 0)


def translate_prefix(line, dosargs, hostargs):
    """line with a leading argument, followed by ':', in its host form."""
    for dos, host in zip(dosargs, hostargs):
        if line.startswith(dos + b':'):
            return host + line[len(dos):]
    return line


def run(case, kesp):
    """Runs the host build of the case's program (kesp is its path)."""
    fx = Fixture(case['fixture'], case['files'])
    try:
        top = hostlib.plain_tempdir()
    except RuntimeError as e:
        raise Skip(str(e))
    try:
        tr = Translator(fx, top)
        if case['program'] == 'kespchk':
            args = tr.fileargs(case['args'])
        else:
            args = tr.args(case['args'])
        for path, data in case['files']:
            node = fx.place(False, path)
            node.data = tr.script(data)
            if len(node.data) != len(data) and case['program'] == 'kesp':
                raise Skip('a file block whose listing lines change its size '
                           'on the host')
            node.size = len(node.data)
        layout(fx, top)
        start = fx.cwd.get(fx.current, fx.roots[fx.current])
        cwd = os.path.join(os.fsencode(top), fx.current,
                           *[p for p in start.dospath().split(b'\\') if p])
        # The host's working directory ends with the process: no finals.
        case['finals'] = {'current': None, 'cwd': {}}
        case['stdout'] = tr.stdout(case['stdout'])
        case['stderr'] = tr.stderr(case['stderr'])
        if case['program'] == 'kespchk':
            # Its messages begin with the script's name as given.
            case['stderr'] = b'\n'.join(
                translate_prefix(line, case['args'], args)
                for line in case['stderr'].split(b'\n'))
        env = dict(os.environ, TZ='UTC')
        try:
            p = subprocess.run([os.path.abspath(kesp)] + args, cwd=cwd,
                               env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               timeout=golden.TIMEOUT)
        except subprocess.TimeoutExpired as e:
            return ('timeout after %d s' % golden.TIMEOUT, e.stdout or b'',
                    e.stderr or b'', None)
        return p.returncode, p.stdout, p.stderr, None
    finally:
        hostlib.remove_tree(top)
