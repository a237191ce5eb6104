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
  RtlCompareUnicodeStrings does), where it matters (see fixtree.listed:
  only the order in which files with copies are met);
- directories deeper than the 63 bytes DOS paths reach, ".." above a
  root, empty names and "/" in arguments ("/" separates names on Windows),
  a double quote in an argument, and with outcap any argument CMD would
  read itself;
- an argument naming drive C when the case has none: C: is Wine's own;
- kespchk while no Windows kespchk is built.
The archive bit cannot be cleared under Wine: a file with attr=0x00 shows
0x20, which kesp ignores either way.
"""

import errno
import os
import resource
import shutil
import signal
import subprocess
import tempfile

import closing
import winelib
import golden  # golden.py registers itself under this name
import fixtree
import hostlib

Skip = golden.Skip

# The script's code page under Wine without a console: 437, or 932
# (Shift-JIS, in a Japanese locale) for a case with bytes above 7Fh, whose
# names DOS reads as Shift-JIS. Set by run() for the case at hand.
CP = 'cp437'
TIMEOUT = 60        # seconds per run: Wine starts slowly on a busy machine
FSIZE = 1 << 30     # file size limit of a run with outcap
STATE = 'state.txt'
OUT = 'stdout.txt'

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


def wine_nocase(a, b):
    return upcase(wide(a)) == upcase(wide(b))


class Fixture(fixtree.Fixture):
    def __init__(self, case):
        self.outcap = None
        super().__init__(case['fixture'], case['files'])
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

    SKIPS = {
        'key': 'no console under Wine for keys',
        'answer': 'no console under Wine for keys',
        'console': 'no console under Wine: standard error is a pipe',
        'break': 'a Ctrl-C at a DOS service call exists only in the sim',
    }

    def directive(self, item):
        if item.name == 'outcap':
            self.outcap = item.count
        else:
            super().directive(item)

    def check_name(self, name):
        if CP == 'cp437' and b'\\' in name:
            raise Skip('name %s holds a 5Ch, a backslash in code page 437'
                       % golden.escape(name))
        if any(b <= 0x20 or b in b',;=' for b in name):
            raise Skip('name DOS passes by (COMMAND.COM would split it) but '
                       'the Windows build quotes: %s' % golden.escape(name))
        if fixtree.system_name(name):
            raise Skip('name the Windows build reports as a system entry: %s'
                       % golden.escape(name))
        if name.startswith(b'.'):
            raise Skip('name starting with ".", hidden under Wine: %s'
                       % golden.escape(name))
        if len(wide(name).encode('utf-8')) > 255:
            raise Skip('name longer than the host file system takes: %s'
                       % golden.escape(name))

    def check_entry(self, node, path, isdir):
        if node.attr & 0x08 and isdir:
            raise Skip('volume-label bit on directory %s'
                       % golden.escape(path))
        if bool(node.attr & 0x10) != isdir:
            raise Skip('directory bit of %s other than its line'
                       % golden.escape(path))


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


class Walks(fixtree.Walks):
    """The walks of the arguments, checked against Wine's order; a name
    matches regardless of case as DOS compares it (ASCII only)."""

    ORDER = 'Wine lists names'

    def order_key(self, node):
        return wine_key(node)

    def split(self, path):
        return split_names(path)

    def find(self, node, part):
        k = node.child(part) or node.child(part, fixtree.ascii_nocase)
        if k is None and node.child(part, wine_nocase) is not None:
            raise Skip('argument matches a name only regardless of '
                       'case beyond ASCII: ' + golden.escape(part))
        return k


def passed(tops):
    """What the walks of these trees pass by, as (kind, path): the hidden,
    system and read-only entries of the fixture, and the two hidden system
    directories Wine keeps on a C: of the case's (wine_c)."""
    out = []

    def visit(d):
        for k in d.kids:
            if k.isdir:
                if k.attr & 0x02 or k.name.startswith(b'.'):
                    out.append(('hiddendir', k.name))
                elif k.attr & 0x04:
                    out.append(('systemdir', k.name))
                else:
                    visit(k)
            elif k.attr & 0x02:
                out.append(('hidden', k.name))
            elif k.attr & 0x04:
                out.append(('system', k.name))
            elif k.attr & 0x01:
                out.append(('rdonly', k.name))

    for drive, top in tops:
        if drive == b'C' and top.parent is None:
            out += [('hiddendir', b'windows'), ('hiddendir', b'users')]
        visit(top)
    return out


def host_path(top, drive, node):
    return os.path.join(top, drive.decode(),
                        *[wide(n) for n in node.names()])


def dosattrib(path, attr):
    try:
        os.setxattr(path, 'user.DOSATTRIB', b'0x%x' % attr)
    except OSError as e:
        raise Skip('no user.DOSATTRIB on %s, so no hidden or system '
                   'entries: %s' % (os.path.dirname(path), e))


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
        node = fx.cwd_of(d)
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
    if b'Stack overflow.' in case['stderr']:
        raise Skip('Windows walks as deep as MAX_PATH goes (tests/win/layer_test.py)')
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
        walks = Walks(fx)
        walks.check(case['args'])
        if case['status'] == 0:
            case['stderr'] += closing.passed_line(passed(walks.tops))
    else:
        for e in fx.files:
            script = fixtree.quote_listing(e.content[1])
            fx.place(e).content = (len(script), script, 0, None)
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
        fixtree.layout(fx, lambda drive, node: host_path(tmp, drive, node),
                       whole, dosattrib)
        statedir = os.path.join(tmp, 'state')
        os.mkdir(statedir)
        drives[letter.decode()] = statedir
        name = os.path.basename(program)
        os.symlink(os.path.abspath(program), os.path.join(statedir, name))
        exe = '%s:\\%s' % (letter.decode(), name)
        statefile = os.path.join(statedir, STATE)
        with open(statefile, 'wb') as f:
            f.write(state_text(fx))
        cwd = host_path(tmp, fx.current, fx.cwd_of(fx.current))

        case['stdout'] = fixtree.quote_listing(case['stdout'])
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
        with winelib.prefix(folder, drives, zroot=False, as_user=argv_pre) as top:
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
        hostlib.remove_tree(tmp)
