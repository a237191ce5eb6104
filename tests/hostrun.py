"""Runs a golden case against the POSIX build of kesp (golden.py --build host).

The host has one drive, Z:, whose root is the host's /. Each drive X of a
case is laid out as the directory T/X of a fresh temporary directory T, so
that C:\\WORK becomes T/C/WORK, written Z:\\<T>\\C\\WORK in the script; an
argument X:\\PATH becomes Z:\\<T>\\X\\PATH (z: for x:), a letter that names no
drive of the case stays as it is (the host refuses it too). The expected
output is translated to match, quotes included where the host puts them,
and kespchk's messages begin with "kespchk: " as on POSIX they do.
Files get their bytes (data=, fill=, last=, the `--- file` blocks); a file
block's listing lines are translated the same way, so that a script given to
kespchk names the host's files. A case whose behaviour depends on something
the host cannot reproduce raises golden.Skip. The fixture tree, the walks
and the layout are fixtree.py's, shared with the Windows runner.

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
- a file of more than fixtree.BIGFILL bytes of a value other than zero:
  the sim keeps it in a few bytes, the host would have to write it all.
"""

import os
import re
import subprocess

import golden  # golden.py registers itself under this name when it runs
import fixtree
import hostlib

Skip = golden.Skip

_DRIVEPATH = re.compile(rb'([A-Z]):\\(.*)', re.S)
_EXCHDIR = re.compile(rb'^([A-Za-z]):\\(.*): exchdir failed\.$')


class Fixture(fixtree.Fixture):
    SKIPS = {
        'key': 'keys need a terminal (tests/host/pty_test.py)',
        'answer': 'keys need a terminal (tests/host/pty_test.py)',
        'break': 'a Ctrl-C at a DOS service call exists only in the sim '
                 '(tests/host/stop_test.py sends signals)',
        'console': 'the DOS console exists only in the sim '
                   '(tests/host/chk_test.py shows the host\'s progress line)',
        'outcap': 'a disk of a given size exists only in the sim '
                  '(tests/host/stop_test.py fills real ones)',
    }

    def check_name(self, name):
        if any(b >= 0x80 for b in name):
            raise Skip('name with Shift-JIS bytes: %s' % golden.escape(name))
        if name.startswith(b'.'):
            raise Skip('name starting with ".", hidden on the host: %s'
                       % golden.escape(name))
        if any(b <= 0x20 or b in b',;=' for b in name):
            raise Skip('name DOS passes by (COMMAND.COM would split it) but '
                       'the host quotes: %s' % golden.escape(name))
        if fixtree.system_name(name):
            raise Skip('name the host reports as a system entry: %s'
                       % golden.escape(name))

    def check_entry(self, node, path, isdir):
        if node.noenter and os.geteuid() == 0:
            raise Skip('noenter: permissions do not stop root')
        if node.attr & 0x0E:
            raise Skip('hidden, system or volume-label attribute on %s'
                       % golden.escape(path))


def host_path(top, drive, node):
    return os.path.join(os.fsencode(top), drive, *node.names())


class Translator(fixtree.Walks):
    """The case's paths in their host form, the walks of its arguments
    checked against the host's byte order of names."""

    ORDER = 'byte order of names'

    def __init__(self, fx, top):
        super().__init__(fx)
        self.tdir = os.fsencode(top)[1:].replace(b'/', b'\\')

    def order_key(self, node):
        return node.name

    def hostdir(self, drive, rest, lower=False):
        """The host's DOS form of the drive's path rest (below its root)."""
        return ((b'z' if lower else b'Z') + b':\\' + self.tdir + b'\\'
                + drive + b'\\' + rest)

    def find(self, node, part):
        k = node.child(part)
        if k is None and node.child(part, fixtree.ascii_nocase) is not None:
            raise Skip('argument matches a name only regardless of case: '
                       + golden.escape(part))
        return k

    def check_arg(self, a):
        if any(b >= 0x80 for b in a):
            raise Skip('argument with Shift-JIS bytes')
        if b'/' in a:
            raise Skip('"/" inside an argument separates names only on '
                       'the host')
        if a[1:2] == b':':
            if a[:1].upper() not in self.fx.roots:
                if a[:1].upper() == b'Z':
                    raise Skip('drive Z exists on the host')
            elif a[2:3] != b'\\':
                raise Skip('drive-relative path %s: the host keeps no '
                           'current directory per drive' % golden.escape(a))
        elif a.startswith(b'\\'):
            raise Skip('path from the root of the current drive: on the '
                       'host that is the real /')

    def arg(self, a):
        """The host form of an argument: -x for /x, the host's path of a
        drive of the case's."""
        if a[:1] in (b'/', b'-'):
            return b'-' + a[1:]
        drive = a[:1].upper()
        if a[1:2] == b':' and drive in self.fx.roots:
            return self.hostdir(drive, a[3:], a[:1] != drive)
        return a

    def args(self, args):
        """Host arguments for the case's arguments, checking on the way
        that every walk meets its files in the same order on both; those
        the program never reads stay as they are."""
        n = self.check(args)
        return [self.arg(a) for a in args[:n]] + args[n:]

    def path(self, p):
        m = _DRIVEPATH.fullmatch(p)
        return m and self.hostdir(m.group(1), m.group(2))

    def stdout(self, data):
        # The usage text shows the host's option form.
        data = data.replace(b'Usage: kesp /[option] [path...]\n\t/h,/?\tDisplay usage\n',
                            b'Usage: kesp -[option] [path...]\n\t-h\tDisplay usage\n')
        return fixtree.quote_listing(data, self.path)

    def nocase_only(self, start, rest):
        """True when the path rest, below the node start, names an entry
        only regardless of case: on the host, nothing."""
        exact = anycase = start
        for part in golden.split_path(rest):
            exact = exact and exact.child(part)
            anycase = anycase and anycase.child(part, fixtree.ascii_nocase)
        return exact is None and anycase is not None

    def script(self, data):
        """A file block's bytes, its listing lines translated as the
        expected output's are."""
        for line in data.split(b'\n'):
            m = fixtree.LISTING.match(line)
            m = m and _DRIVEPATH.fullmatch(m.group(2))
            if m and self.nocase_only(self.fx.roots.get(m.group(1)),
                                      m.group(2).replace(b'%%', b'%')):
                raise Skip('a script line names its file only regardless of '
                           'case: ' + golden.escape(line))
        return self.stdout(data)

    def fileargs(self, args):
        """Host arguments for kespchk's arguments: names of files, not of
        trees to walk."""
        out = []
        for a in args:
            out.append(self.arg(a))
            if a[:1] in (b'/', b'-'):
                continue
            self.check_arg(a)
            start, rest = self.cwd[self.fx.current], a
            if a[1:2] == b':':
                drive = a[:1].upper()
                if drive not in self.fx.roots:
                    continue    # invalid on both
                start, rest = self.fx.roots[drive], a[3:]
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


def translate_prefix(line, dosargs, hostargs):
    """line with a leading argument, followed by ':' or a blank, in its
    host form."""
    for dos, host in zip(dosargs, hostargs):
        if line.startswith(dos + b':') or line.startswith(dos + b' '):
            return host + line[len(dos):]
    return line


def chk_stderr(data, dosargs, hostargs):
    """kespchk's standard error in its host form: each message begins with
    the script's name (or the option) as given, and on the host with
    "kespchk: "; the usage text after a bad option's message does not."""
    out, usage = [], False
    for line in data.split(b'\n'):
        usage = usage or line.startswith(b'kespchk version ')
        line = translate_prefix(line, dosargs, hostargs)
        out.append(b'kespchk: ' + line if line and not usage else line)
    return b'\n'.join(out)


def run(case, kesp):
    """Runs the host build of the case's program (kesp is its path)."""
    if b'Stack overflow.' in case['stderr']:
        raise Skip('the host walks as deep as its paths go (tests/host/depth_test.py)')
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
        for e in fx.files:
            data = e.content[1]
            script = tr.script(data)
            if len(script) != len(data) and case['program'] == 'kesp':
                raise Skip('a file block whose listing lines change its size '
                           'on the host')
            fx.place(e).content = (len(script), script, 0, None)
        fixtree.layout(fx, lambda drive, node: host_path(top, drive, node))
        cwd = host_path(top, fx.current, fx.cwd_of(fx.current))
        # The host's working directory ends with the process: no finals.
        case['finals'] = {'current': None, 'cwd': {}}
        case['stdout'] = tr.stdout(case['stdout'])
        case['stderr'] = tr.stderr(case['stderr'])
        if case['program'] == 'kespchk':
            case['stderr'] = chk_stderr(case['stderr'], case['args'], args)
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
