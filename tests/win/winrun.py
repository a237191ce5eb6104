"""Runs a golden case against the Windows build under Wine (golden.py
--build win): kesp-state.exe, or kespchk for a case that says
`run kespchk`.

Each drive X of the case is the directory X of a fresh temporary directory
T in the Wine folder (KESP_WINE_FOLDER, else the program's own folder,
which also keeps the shared base prefix), mapped as Wine's drive X in a
prefix of the run's own; no Z: maps /. One more letter, the highest the
case does not name, maps T/state: the program sits there, and so does the
file KESP_WIN_STATE names, which gives kesp-state.exe every drive's
starting directory and the current drive and holds their final values
afterwards (UTF-8; the script's code page, 437 without a console, is what
a case's raw bytes are). Wine needs C:\\windows, so the case's C: holds a
hidden system directory WINDOWS of links into the base prefix's, and one
USERS where Wine keeps its profile; kesp walks neither.

Names become UTF-8 names on the host; hidden and system bits are the
user.DOSATTRIB extended attribute Wine reads, read-only the owner's write
bit; dates and times are mtimes in UTC, with TZ=UTC for the run. kesp
reads no file, so its files get their sizes only; kespchk's get their
bytes. Standard output is a file. For `outcap N` it is a file that CMD
opens with >> (Wine cannot cut a file handed over from Unix: SetEndOfFile
fails there), already at its end less the room, and the run has a limit on
file size (RLIMIT_FSIZE) at that end; the room counts one CR more per line
the case's output keeps. noenter is a directory of mode 000, the run
stripped of the capabilities that let root pass (setpriv). Listing lines of
the expected output and of `--- file` scripts get the double quotes the
Windows build puts around paths that need them. Standard output and
standard error are text in CR LF lines.

What does not carry over, and why:
- keys and answers, the console and break: Wine gives a program started
  from a pipe no console, and a Ctrl-C at the Nth DOS call exists only in
  the sim;
- injected set-DTA, open, read and heap failures, and far memory sizes:
  only the sim has them;
- volume labels: a Windows directory lists none, so the fixture's are left
  out (kesp skips them anyway);
- names the Windows build reports as system entries (control characters,
  '"', '!', '*', ':', '<', '>', '?', '|', devices such as CON or LPT1, a
  final blank or dot), names starting with '.' (hidden under Wine) and
  names holding a 5Ch (in code page 437 the second byte of a Shift-JIS
  pair is a backslash; the same goes for arguments);
- names of one directory that differ only by case, and a fixture name that
  is WINDOWS or USERS at C:\\'s root: Wine's file system ignores case;
- entry orders other than Wine's (names compared upper-cased, as
  RtlCompareUnicodeStrings does), where it matters (see hostrun.py: only
  the order in which files with copies are met);
- directories deeper than the 63 bytes DOS paths reach, ".." above a
  root, empty names and "/" in arguments ("/" separates names on Windows),
  a double quote in an argument, and with outcap any argument CMD would
  read itself;
- an argument naming drive C when the case has none: C: is Wine's own;
- kespchk while no Windows kespchk is built.
The archive bit cannot be cleared under Wine: a file with attr=0x00 shows
0x20, which kesp ignores either way.
"""

import calendar
import datetime
import errno
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import winelib  # noqa: E402

sys.path.insert(0, os.path.dirname(HERE))
import golden  # noqa: E402  (golden.py registers itself under this name)

Skip = golden.Skip

# The script's code page under Wine without a console: 437, or 932
# (Shift-JIS, in a Japanese locale) for a case with bytes above 7Fh, whose
# names DOS reads as Shift-JIS. Set by run() for the case at hand.
CP = 'cp437'
TIMEOUT = 60        # seconds per run: Wine starts slowly on a busy machine
MAXDEPTH = 30       # levels the walker handles
DOSPATH = 63        # longest directory path the sim's DOS accepts
BIGFILL = 1 << 26   # bytes of a filled file written out for kespchk
FSIZE = 1 << 30     # file size limit of a run with outcap
STATE = 'state.txt'
OUT = 'stdout.txt'

_QUOTED = set(b' &()[]{}^=;!\'+,`~')
_LISTING = re.compile(rb'^(rem del |    del |rem kept )(.*?)(\r?)$')
_SYSTEM = set(range(0x20)) | set(b'\x7f"*/:<>?|!')
_DEVICES = {'CON', 'PRN', 'AUX', 'NUL', 'CONIN$', 'CONOUT$'}
_WINE_DIRS = ('WINDOWS', 'USERS')   # what Wine needs on C:


def wide(name):
    """The name (bytes) as Windows sees it."""
    return name.decode(CP)


def upcase(text):
    """Wine's case folding, one character for one."""
    return ''.join(c.upper() if len(c.upper()) == 1 else c for c in text)


def wine_key(node):
    """Where Wine's sorted directory listing puts the node."""
    w = wide(node.name)
    return upcase(w), w


def isdevice(name):
    base = name.split(b'.', 1)[0].rstrip(b' ').upper()
    return (base.decode('latin-1') in _DEVICES
            or (len(base) == 4 and base[:3] in (b'COM', b'LPT')
                and b'1' <= base[3:] <= b'9'))


def check_name(name):
    if CP == 'cp437' and b'\\' in name:
        raise Skip('name %s holds a 5Ch, a backslash in code page 437'
                   % golden.escape(name))
    if any(b in _SYSTEM for b in name) or name.endswith((b' ', b'.')) \
            or isdevice(name):
        raise Skip('name the Windows build reports as a system entry: %s'
                   % golden.escape(name))
    if name.startswith(b'.'):
        raise Skip('name starting with ".", hidden under Wine: %s'
                   % golden.escape(name))
    if len(wide(name).encode('utf-8')) > 255:
        raise Skip('name longer than the host file system takes: %s'
                   % golden.escape(name))


class Node:
    def __init__(self, name, parent, isdir):
        self.name = name          # bytes; b'' for a drive's root
        self.parent = parent
        self.isdir = isdir
        self.kids = []            # in fixture order
        self.attr = 0x10 if isdir else 0x20
        self.date = (10 << 9) | (1 << 5) | 1   # 1990-01-01
        self.time = 0
        self.content = (0, None, 0, None)      # golden.file_content()
        self.noenter = False

    def child(self, name, match=lambda a, b: a == b):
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
    def __init__(self, case):
        self.roots = {}       # drive letter (bytes) -> root Node
        self.current = None
        self.cwd = {}         # drive -> Node
        self.outcap = None
        cwdlines = []
        for line in case['fixture']:
            words = line.split()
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
                raise Skip('no console under Wine for keys')
            elif w == 'console':
                raise Skip('no console under Wine: standard error is a pipe')
            elif w == 'break':
                raise Skip('a Ctrl-C at a DOS service call exists only in '
                           'the sim')
            elif w == 'fail':
                raise Skip('injected %s failure exists only in the sim'
                           % words[1])
            elif w == 'farmem':
                raise Skip('the size of far memory exists only on DOS')
            elif w == 'outcap':
                self.outcap = int(words[1])
            else:
                raise Skip('unknown fixture directive %r' % w)
        for path, data in case['files']:
            k = self.place(False, path)
            k.content = (len(data), data, 0, None)
        for words in cwdlines:
            node = self.roots[words[1].encode()]
            for part in golden.split_path(golden.unescape(words[2])):
                node = node and (node.child(part)
                                 or node.child(part, ascii_nocase))
            if node is None or not node.isdir:
                raise Skip('starting directory %s is no directory of the '
                           'fixture' % words[2])
            self.cwd[words[1].encode()] = node
        for _, n in self.nodes():
            seen = {}
            for k in n.kids:
                other = seen.setdefault(wine_key(k)[0], k)
                if other is not k:
                    raise Skip('%s and %s differ only by case: one name on '
                               'Wine\'s file system' % (golden.escape(
                                   other.name), golden.escape(k.name)))
        c = self.roots.get(b'C')
        if c is not None:
            for k in c.kids:
                if wine_key(k)[0] in _WINE_DIRS:
                    raise Skip('C:\\%s is where Wine keeps its own files'
                               % golden.escape(k.name))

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
            k.content = golden.file_content(words[2:])
        for opt in words[2:]:
            if opt == 'noenter':
                k.noenter = True
                continue
            key, value = opt.split('=', 1)
            if key == 'date':
                k.date = golden.date_word(value)
            elif key == 'time':
                k.time = golden.time_word(value)
            elif key == 'attr':
                k.attr = golden.attr_word(value, isdir)
        if k.attr & 0x08 and isdir:
            raise Skip('volume-label bit on directory %s'
                       % golden.escape(path))
        if bool(k.attr & 0x10) != isdir:
            raise Skip('directory bit of %s other than its line'
                       % golden.escape(path))

    def nodes(self):
        stack = sorted(self.roots.items(), reverse=True)
        while stack:
            drive, n = stack.pop()
            yield drive, n
            stack.extend((drive, k) for k in reversed(n.kids))


def walk_events(node, depth, wine, events):
    """Appends what the walk of node meets: ('file', node) in scan order,
    'overflow' on a 31st level and 'noenter' at a directory that cannot
    be entered (and returns False there). wine: in Wine's order, else in
    the fixture's."""
    if depth > MAXDEPTH:
        events.append('overflow')
        return False
    if len(node.dospath()) > DOSPATH:
        raise Skip('directory deeper than DOS paths reach')
    kids = sorted(node.kids, key=wine_key) if wine else node.kids
    events.extend(('file', k) for k in kids if k.counts())
    for k in kids:
        if k.walked() and k.noenter:
            events.append('noenter')
            return False
        if k.walked() and not walk_events(k, depth + 1, wine, events):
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


def ascii_nocase(a, b):
    return a.lower() == b.lower()


def wine_nocase(a, b):
    return upcase(wide(a)) == upcase(wide(b))


def split_names(path):
    """The names of a path split at its separators: a 5Ch that is the
    second byte of a Shift-JIS pair is none (in code page 932)."""
    if CP != 'cp932':
        return path.split(b'\\')
    names, cur, i = [], b'', 0
    while i < len(path):
        if golden.islead(path[i]) and i + 1 < len(path):
            cur += path[i:i + 2]
            i += 2
            continue
        if path[i] == 0x5C:
            names.append(cur)
            cur = b''
        else:
            cur += path[i:i + 1]
        i += 1
    return names + [cur]


def check_arg(a):
    if b'"' in a:
        raise Skip('a double quote in an argument')
    i = 0
    while i < len(a):
        if golden.islead(a[i]) and i + 1 < len(a):
            if a[i + 1] == 0x5C and CP == 'cp437':
                raise Skip('argument with a Shift-JIS character whose '
                           'second byte, 5Ch, is a backslash in code page '
                           '437')
            i += 1
        i += 1
    if b'/' in a[1:]:
        raise Skip('"/" inside an argument separates names on Windows')


class Walks:
    """Follows the program through its path arguments as DOS would, to
    see which trees it walks, and checks that each meets its files in the
    same order under Wine."""

    def __init__(self, fx):
        self.fx = fx
        self.cwd = {d: fx.cwd.get(d, r) for d, r in fx.roots.items()}

    def resolve(self, start, parts):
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
            k = node.child(part) or node.child(part, ascii_nocase)
            if k is None and node.child(part, wine_nocase) is not None:
                raise Skip('argument matches a name only regardless of '
                           'case beyond ASCII: ' + golden.escape(part))
            if k is None or not k.isdir or k.noenter:
                return None
            node = k
        if len(node.dospath()) > DOSPATH:
            raise Skip('argument deeper than DOS paths reach')
        return node

    def check(self, args):
        dos, wine = [], []
        for a in args:
            if a[:1] in (b'/', b'-'):
                break
            path = a
            names = split_names(path)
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
            node = self.resolve(start, split_names(path) if path else [])
            if node is None:
                break       # exchdir failed.
            ok = walk_events(node, 1, False, dos)
            walk_events(node, 1, True, wine)
            if not ok:
                break
            # The start drive's directory is current again; another drive
            # is left at the walked directory's parent.
            if drive != self.fx.current:
                self.cwd[drive] = node.parent or node
        if listed(dos) != listed(wine):
            raise Skip('the walk meets copies in another order than Wine '
                       'lists names')


def quote_listing(data):
    """Listing lines with the double quotes the Windows build writes
    around a path that needs them."""
    lines = data.split(b'\n')
    for i, line in enumerate(lines):
        m = _LISTING.match(line)
        if m and any(b in _QUOTED for b in m.group(2)):
            lines[i] = m.group(1) + b'"' + m.group(2) + b'"' + m.group(3)
    return b'\n'.join(lines)


def host_path(top, drive, node):
    return os.path.join(top, drive.decode(),
                        *[wide(n) for n in node.names()])


def dosattrib(path, attr):
    try:
        os.setxattr(path, 'user.DOSATTRIB', b'0x%x' % attr)
    except OSError as e:
        raise Skip('no user.DOSATTRIB on %s, so no hidden or system '
                   'entries: %s' % (os.path.dirname(path), e))


def write_content(path, content, whole):
    """The file's bytes when the program reads them (whole: kespchk), else
    its size alone: kesp only compares sizes."""
    size, data, fill, last = content
    with open(path, 'wb') as f:
        if data is not None:
            f.write(data)
        elif whole and fill:
            if size > BIGFILL:
                raise Skip('a file of %d bytes of 0x%02X: too big to write '
                           'out' % (size, fill))
            f.write(bytes([fill]) * (size - 1) + bytes([last]))
        else:
            try:
                f.truncate(size - 1 if whole and size else size)
                if whole and size:
                    f.seek(0, os.SEEK_END)
                    f.write(bytes([last]))
            except OSError as e:
                raise Skip('cannot make a file of %d bytes here: %s'
                           % (size, e))


def wine_c(cdir, base):
    """What Wine needs on a C: of the case's: its WINDOWS, as links into
    the base prefix's, and a USERS for its profile, both hidden system
    directories."""
    win = os.path.join(base, 'drive_c', 'windows')
    own = os.path.join(cdir, 'windows')
    os.mkdir(own)
    for name in os.listdir(win):
        os.symlink(os.path.join(win, name), os.path.join(own, name))
    users = os.path.join(cdir, 'users')
    os.mkdir(users)
    for d in (own, users):
        dosattrib(d, 0x16)


def layout(fx, top, whole):
    readonly, noenter = [], []
    for drive, node in fx.nodes():
        path = host_path(top, drive, node)
        if node.attr & 0x08:
            continue    # a volume label: no entry a directory lists
        if node.isdir:
            os.makedirs(path, exist_ok=True)
        else:
            write_content(path, node.content, whole)
            t = mtime_of(node)
            os.utime(path, (t, t))
        if node.attr & 0x06:
            dosattrib(path, node.attr & 0x06)
        if node.attr & 0x01:
            readonly.append(path)
        if node.noenter:
            noenter.append(path)
    # Deepest first, so that a directory is written before it turns read-only.
    for path in sorted(readonly, key=len, reverse=True):
        os.chmod(path, stat.S_IMODE(os.stat(path).st_mode) & ~0o222)
    for path in noenter:
        os.chmod(path, 0)


def remove_tree(top):
    """Removes top, first giving back the permissions the layout took."""
    for dirpath, dirnames, _ in os.walk(top):
        for d in dirnames:
            p = os.path.join(dirpath, d)
            if not os.path.islink(p):
                os.chmod(p, 0o755)
    shutil.rmtree(top, ignore_errors=True)


def state_letter(fx, args):
    """The highest letter the case neither has as a drive nor names."""
    named = {a[:1].upper() for a in args if a[1:2] == b':'}
    for c in reversed(b'DEFGHIJKLMNOPQRSTUVWXYZ'):
        letter = bytes([c])
        if letter not in fx.roots and letter not in named:
            return letter
    raise Skip('no drive letter left for the state file')


def state_text(fx):
    lines = ['current %s' % fx.current.decode()]
    for d in sorted(fx.roots):
        node = fx.cwd.get(d, fx.roots[d])
        lines.append('cwd %s \\%s' % (d.decode(), wide(node.dospath())))
    return ('\n'.join(lines) + '\n').encode('utf-8')


def read_state(path):
    """The final state kesp-state.exe wrote (UTF-8), with the paths in the
    script's code page, as a case names them; None without one."""
    try:
        with open(path, 'rb') as f:
            text = f.read().decode('utf-8')
    except (OSError, UnicodeDecodeError):
        return None
    try:
        data = text.encode(CP)
    except UnicodeEncodeError:
        return None
    return golden.parse_state(data)


def unprivileged():
    """The command that runs a program without root's way past file
    permissions (noenter); [] when not root."""
    if os.geteuid() != 0:
        return []
    tool = shutil.which('setpriv')
    if not tool:
        raise Skip('noenter: permissions do not stop root, and setpriv (to '
                   'drop that) is missing')
    caps = '-dac_override,-dac_read_search'
    return [tool, '--inh-caps=' + caps, '--bounding-set=' + caps]


def cmd_args(args):
    """Arguments as CMD takes them from its command line unchanged."""
    for a in args:
        if not a.isascii() or any(c in a for c in ' \t&|<>^()%!"'):
            raise Skip('outcap: standard output is a file CMD opens, and '
                       'CMD would read %r itself' % a)
    return args


def limit(room):
    """preexec_fn of a run whose standard output has room bytes left."""
    def set_limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (FSIZE, FSIZE))
    return set_limit if room is not None else None


def codepage(case):
    """932 when the case's text holds a byte above 7Fh (DOS reads it as
    Shift-JIS), 437 otherwise; a pair that is no character there skips."""
    with open(case['path'], 'rb') as f:
        text = b'\n'.join(golden.unescape(line) for line in f.read().split(b'\n'))
    if not any(b >= 0x80 for b in text):
        return 'cp437'
    try:
        text.decode('cp932')
    except UnicodeDecodeError as e:
        raise Skip('bytes that are no character of code page 932: %s'
                   % golden.escape(text[e.start:e.end + 1]))
    return 'cp932'


def run(case, program):
    """Runs the Windows build of the case's program (program is its path)."""
    if not os.path.exists(program):
        if case['program'] == 'kespchk':
            raise Skip('no Windows kespchk yet (%s)' % program)
        raise FileNotFoundError(errno.ENOENT, 'no such program', program)
    global CP
    CP = codepage(case)
    locale = {'LC_ALL': 'C.UTF-8'}
    if CP == 'cp932':
        try:
            locale = winelib.japanese(os.environ.get('KESP_WINE_FOLDER') or
                                      os.path.dirname(os.path.abspath(program)))
        except OSError:
            locale = None
        if locale is None:
            raise Skip('Shift-JIS names need a Japanese locale (localedef)')
    fx = Fixture(case)
    whole = case['program'] == 'kespchk'
    for a in case['args']:
        check_arg(a)
        if a[1:2] == b':' and a[:1].upper() == b'C' and b'C' not in fx.roots:
            raise Skip('drive C is Wine\'s own, and the case has none')
    if not whole:
        Walks(fx).check(case['args'])
    else:
        for path, data in case['files']:
            fx.place(False, path).content = (len(data), quote_listing(data),
                                             0, None)
    try:
        folder = os.environ.get('KESP_WINE_FOLDER') or \
            os.path.dirname(os.path.abspath(program))
        base = winelib.base_prefix(folder)
    except winelib.NoWine as e:
        raise Skip(str(e))
    letter = state_letter(fx, case['args'])
    argv_pre = unprivileged() if any(
        n.noenter for _, n in fx.nodes()) else []

    tmp = tempfile.mkdtemp(prefix='kesp-win-', dir=folder)
    try:
        drives = {}
        for d in fx.roots:
            drives[d.decode()] = os.path.join(tmp, d.decode())
            os.mkdir(drives[d.decode()])
        if b'C' in fx.roots:
            wine_c(drives['C'], base)
        layout(fx, tmp, whole)
        statedir = os.path.join(tmp, 'state')
        os.mkdir(statedir)
        drives[letter.decode()] = statedir
        name = os.path.basename(program)
        os.symlink(os.path.abspath(program), os.path.join(statedir, name))
        exe = '%s:\\%s' % (letter.decode(), name)
        statefile = os.path.join(statedir, STATE)
        with open(statefile, 'wb') as f:
            f.write(state_text(fx))
        start = fx.cwd.get(fx.current, fx.roots[fx.current])
        cwd = host_path(tmp, fx.current, start)

        case['stdout'] = quote_listing(case['stdout'])
        room = skip = None
        args = [wide(a) for a in case['args']]
        if fx.outcap is None:
            argv = [exe] + args
        else:
            # Every line the case keeps takes a CR more on Windows; a line
            # cut short held no line feed.
            room = fx.outcap + case['stdout'].count(b'\n')
            skip = FSIZE - room
            argv = ['cmd', '/c', ' '.join([exe] + cmd_args(args))
                    + ' >>%s:\\%s' % (letter.decode(), OUT)]
        argv = argv_pre + [winelib.wine()] + [a.encode('utf-8') for a in argv]
        outfile = os.path.join(statedir, OUT)
        with open(outfile, 'wb') as out:
            if skip:
                out.truncate(skip)
        with winelib.prefix(folder, drives, zroot=False) as top:
            env = winelib.env_for(top)
            env.update(locale)
            env.update(TZ='UTC', KESP_WIN_STATE='%s:\\%s'
                       % (letter.decode(), STATE))
            with open(outfile, 'r+b') as out:
                try:
                    p = subprocess.run(argv, cwd=cwd, env=env,
                                       stdin=subprocess.DEVNULL,
                                       stdout=out if skip is None
                                       else subprocess.PIPE,
                                       stderr=subprocess.PIPE,
                                       timeout=TIMEOUT, preexec_fn=limit(room))
                    status, stderr = p.returncode, p.stderr
                    extra = p.stdout or b''
                except subprocess.TimeoutExpired as e:
                    status = 'timeout after %d s' % TIMEOUT
                    stderr, extra = e.stderr or b'', b''
        with open(outfile, 'rb') as out:
            out.seek(skip or 0)
            # CMD's own output, were there any, shows up in the comparison.
            stdout = out.read() + extra
        return status, stdout, stderr, read_state(statefile)
    finally:
        remove_tree(tmp)
