"""Helpers for kesprun's host test: the programs run, trees made and
snapshotted, the record a run should give worked out from the script, the
files-lost rule, loop and bind mounts, the shared extents of a file, the
hook, and the frame each case runs in with the trees the cases share."""

import contextlib
import fcntl
import os
import random
import re
import shlex
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
from collections import namedtuple

from hostlib import MTIME, Skipped, diff, plain_tempdir, remove_tree, summary

TIMEOUT = 60
ENV = dict(os.environ, TZ='UTC')
ENV.pop('KESPRUN_HOOK', None)


def run(argv, stdin=None, env=None, data=None, cwd=None):
    """status, stdout, stderr of argv; stdin a file name, or data bytes."""
    kw = dict(stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT,
              env=env or ENV, cwd=cwd)
    if data is not None:
        kw['input'] = data
    elif stdin is not None:
        kw['stdin'] = open(stdin, 'rb')
    else:
        kw['stdin'] = subprocess.DEVNULL
    try:
        p = subprocess.run(argv, **kw)
    finally:
        if 'stdin' in kw and kw['stdin'] is not subprocess.DEVNULL:
            kw['stdin'].close()
    return p.returncode, p.stdout, p.stderr


def content(seed, size):
    """size bytes of their own for each seed."""
    return random.Random(seed).randbytes(size)


def write(path, data, mtime=MTIME, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)
    os.utime(path, (mtime, mtime))


def make_tree(tree, layout):
    """layout: relative path -> bytes, or ('link', relative path of an
    earlier entry) for a hard link of it."""
    for rel, data in layout.items():
        path = os.path.join(tree, rel)
        if isinstance(data, tuple):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            os.link(os.path.join(tree, data[1]), path)
        else:
            write(path, data)


def fs_type(path):
    r = subprocess.run(['stat', '-f', '-c', '%T', path], capture_output=True, text=True)
    return r.stdout.strip() or '?'


def shm_tempdir():
    """A fresh directory on tmpfs with a plain path, or Skipped."""
    if not os.path.isdir('/dev/shm') or fs_type('/dev/shm') != 'tmpfs':
        raise Skipped('/dev/shm is not tmpfs here')
    top = os.path.realpath(tempfile.mkdtemp(prefix='kesp-', dir='/dev/shm'))
    if not re.fullmatch(r'(/[A-Za-z0-9_][A-Za-z0-9_-]*)+', top):
        os.rmdir(top)
        raise Skipped('no plain directory name on /dev/shm')
    return top


# ---------------------------------------------------------------- snapshots

Entry = namedtuple('Entry', 'kind data ino dev mtime ctime mode nlink')


def snapshot(*roots):
    """Every name under roots (never through a symbolic link): path ->
    Entry; files with their bytes, symbolic links with their target."""
    snap = {}
    for root in roots:
        if not os.path.lexists(root):
            continue
        for dirpath, dirnames, filenames in os.walk(root):
            for n in dirnames + filenames:
                p = os.path.join(dirpath, n)
                st = os.lstat(p)
                if stat.S_ISLNK(st.st_mode):
                    kind, data = 'link', os.readlink(p)
                elif stat.S_ISREG(st.st_mode):
                    kind = 'file'
                    with open(p, 'rb') as f:
                        data = f.read()
                elif stat.S_ISDIR(st.st_mode):
                    kind, data = 'dir', None
                else:
                    kind, data = 'other', None
                snap[p] = Entry(kind, data, st.st_ino, st.st_dev, st.st_mtime_ns,
                                st.st_ctime_ns, stat.S_IMODE(st.st_mode), st.st_nlink)
    return snap


def snap_diff(want, got, fields=('kind', 'data', 'ino', 'mode', 'mtime', 'nlink'),
              dirs=False, limit=8):
    """Problems where got differs from want in names or in fields."""
    keep = lambda s: {p: e for p, e in s.items() if dirs or e.kind != 'dir'}
    want, got = keep(want), keep(got)
    problems = []
    for p in sorted(set(want) - set(got)):
        problems.append('missing: %s' % p)
    for p in sorted(set(got) - set(want)):
        problems.append('unexpected: %s (%s)' % (p, got[p].kind))
    for p in sorted(set(want) & set(got)):
        for f in fields:
            a, b = getattr(want[p], f), getattr(got[p], f)
            if a != b:
                if f == 'data' and isinstance(a, bytes) and isinstance(b, bytes):
                    a, b = '%d bytes' % len(a), '%d other bytes' % len(b)
                problems.append('%s: %s %s, expected %s' % (p, f, b, a))
    if len(problems) > limit:
        problems[limit:] = ['... and %d more' % (len(problems) - limit)]
    return problems


def private_names(snap):
    return sorted(p for p in snap if os.path.basename(p).startswith('.kesprun-'))


# ------------------------------------------------------------------ scripts

PREFIXES = ((b'rem del ', 'first'), (b'    del ', 'later'), (b'rem kept ', 'kept'))


def body(script):
    """The script's lines before its summary block (5 lines and the end)."""
    lines = script.split(b'\n')
    assert lines[-1] == b'' and lines[-6] == b'', 'no summary: %r' % script[-200:]
    return lines[:-6]


def split_line(line):
    """(kind, path as written, the rest): the rest a kept line's reason."""
    for pre, kind in PREFIXES:
        if line.startswith(pre):
            rest = line[len(pre):]
            if kind != 'kept':
                return kind, rest, b''
            if rest.startswith(b'"'):
                end = rest.index(b'"', 1) + 1
            else:
                end = rest.find(b' ')
                end = len(rest) if end < 0 else end
            return kind, rest[:end], rest[end:]
    raise ValueError('not a script line: %r' % line)


def host(written):
    """The host path of a path as written."""
    w = written.strip(b'"').replace(b'%%', b'%')
    assert w.startswith(b'Z:\\'), w
    return os.fsdecode(b'/' + w[3:].replace(b'\\', b'/'))


def later_paths(script):
    return [host(w) for k, w, _ in map(split_line, body(script)) if k == 'later']


def first_paths(script):
    return [host(w) for k, w, _ in map(split_line, body(script)) if k == 'first']


def line_of(script, path):
    """The 1-based line number of the later copy path."""
    for i, l in enumerate(body(script)):
        k, w, _ = split_line(l)
        if k == 'later' and host(w) == path:
            return i + 1
    raise KeyError(path)


def first_of(lines, i, before):
    """The first copy of the later copy on line i (0-based): the line above
    it with the same name whose file has the same size and time."""
    p = host(split_line(lines[i])[1])
    e = before.get(p)
    for j in range(i - 1, -1, -1):
        k, w, _ = split_line(lines[j])
        f = host(w)
        if k != 'first' or os.path.basename(f) != os.path.basename(p):
            continue
        g = before.get(f)
        if e and g and e.kind == g.kind == 'file' and len(e.data) == len(g.data) \
                and e.mtime // 2_000_000_000 == g.mtime // 2_000_000_000:
            return f
    return None


VERBS = {'delete': ('deleted', 'freed'), 'link': ('linked', 'freed'),
         'clone': ('cloned', 'shared'), 'move': ('moved', 'moved')}


def human(n):
    if n < 1000:
        return '%d bytes' % n
    for unit in ('kB', 'MB', 'GB', 'TB'):
        n /= 1000
        if n < 999.95 or unit == 'TB':
            return '%.1f %s' % (n, unit)


def count_line(action, dry, acted, total, nbytes):
    verb, what = VERBS[action]
    if dry:
        verb, what = 'would be ' + verb, 'would be ' + what
    return ('kesprun: %d of %d later copies %s, %d kept; %s %s\n'
            % (acted, total, verb, total - acted, human(nbytes), what)).encode()


Expected = namedtuple('Expected', 'out err status acted')


def expect(script, kept, before, action='delete', dry=False):
    """What a run should give on script: kept maps a later copy's host path
    to its reason; every other "    del " line is acted on. acted is a list
    of (later copy, its first copy)."""
    lines = body(script)
    out, acted, firsts, seen, total = [], [], {}, set(), 0
    for i, l in enumerate(lines):
        kind, w, _ = split_line(l)
        if kind == 'later':
            total += 1
            p = host(w)
            if p in kept:
                seen.add(p)
                out.append(b'rem kept ' + w + b' (' + kept[p].encode() + b')')
                continue
            f = first_of(lines, i, before)
            if f is None:
                raise AssertionError('no first copy for %s' % p)
            acted.append((p, f))
            firsts[f] = True
        out.append(l)
    if set(kept) - seen:
        raise AssertionError('no later copy line for %s' % sorted(set(kept) - seen))
    size = lambda p: len(before[p].data)
    nb = sum(size(p) for p, _ in acted)
    nf = sum(size(f) for f in firsts)
    text = b'\n'.join(out) + b'\n' if out else b''
    text += summary(len(firsts) + len(acted), len(firsts), nf + nb, nf)
    status = 0 if len(acted) == total else 1
    return Expected(text, count_line(action, dry, len(acted), total, nb), status, acted)


def files_after(before, acted, action, movedir=None):
    """The files (no directories) a run should leave."""
    want = {p: e for p, e in before.items() if e.kind != 'dir'}
    links = {}
    for p, f in acted:
        e = want.pop(p)
        if action == 'move':
            want[os.path.join(movedir, p[1:])] = e
        elif action == 'link':
            links[f] = links.get(f, 0) + 1
            want[p] = None
        elif action == 'clone':
            want[p] = e
    for f, n in links.items():
        want[f] = want[f]._replace(nlink=want[f].nlink + n)
    for p, f in acted:
        if action == 'link':
            want[p] = want[f]
    return want


# ---------------------------------------------------------------- lost files

class Losses:
    """Files lost over every case: a file there before a run is lost unless
    it is still there with its bytes, or the script names it and another
    file of its name that the script names still holds its bytes (the copy
    that stayed of its class, whichever line named it)."""

    def __init__(self):
        self.total = 0

    def count(self, before, after, script, renamed=()):
        """Problems for the files lost; renamed: (old, new) paths the case
        itself moved while the run went on."""
        def moved(p):
            for old, new in renamed:
                if p == old or p.startswith(old + '/'):
                    return new + p[len(old):]
            return p
        named = {}
        for p in later_paths(script) + first_paths(script):
            named.setdefault(os.path.basename(p), set()).add(p)
        problems = []
        for p, e in sorted(before.items()):
            if e.kind != 'file':
                continue
            a = after.get(moved(p))
            if a and a.kind == 'file' and a.data == e.data:
                continue
            if p in named.get(os.path.basename(p), ()) and any(
                    f != p and after.get(moved(f)) and after[moved(f)].kind == 'file'
                    and after[moved(f)].data == e.data
                    for f in named[os.path.basename(p)]):
                continue
            self.total += 1
            problems.append('file lost: %s' % p)
        return problems


# ------------------------------------------------------------------- mounts

@contextlib.contextmanager
def mounted(argv, mnt):
    """mnt mounted by argv for the block, always unmounted after it."""
    r = subprocess.run(argv, capture_output=True, text=True)
    if r.returncode != 0:
        why = (r.stderr or r.stdout).strip().splitlines() or ['status %d' % r.returncode]
        # mount's "mount: PATH: wrong fs type, bad option, ..." to its first words
        raise Skipped('%s refused (%s)' % (' '.join(argv[:-2] if argv[0] == 'mount' else argv[:1]),
                                          re.sub(r'^\S+: \S+: ', '', why[0]).split(',')[0]))
    try:
        yield mnt
    finally:
        if subprocess.run(['umount', mnt], capture_output=True).returncode != 0:
            subprocess.run(['umount', '-l', mnt], capture_output=True)


MKFS = {
    'btrfs': lambda img: ['mkfs.btrfs', '-q', '-f', img],
    'xfs': lambda img: ['mkfs.xfs', '-q', '-f', '-m', 'reflink=1', img],
}


@contextlib.contextmanager
def loop_fs(top, kind, size='300M'):
    """A file system of kind on a loop image under top, mounted for the
    block; Skipped with the reason when it cannot be had."""
    if os.geteuid() != 0:
        raise Skipped('not root: no loop mount')
    argv = MKFS[kind]('x')
    if not shutil.which(argv[0]):
        raise Skipped('no %s' % argv[0])
    img = os.path.join(top, kind + '.img')
    mnt = os.path.join(top, kind)
    os.mkdir(mnt)
    subprocess.run(['truncate', '-s', size, img], check=True)
    r = subprocess.run(MKFS[kind](img), capture_output=True, text=True)
    if r.returncode != 0:
        why = r.stderr.strip().splitlines() or ['status %d' % r.returncode]
        raise Skipped('%s: %s' % (' '.join(shlex.quote(a) for a in MKFS[kind]('IMAGE')), why[0]))
    try:
        with mounted(['mount', '-o', 'loop', img, mnt], mnt):
            yield mnt
    finally:
        os.unlink(img)


# ------------------------------------------------------------ shared extents

FS_IOC_FIEMAP = 0xC020660B
FIEMAP_FLAG_SYNC = 1
FIEMAP_EXTENT_SHARED = 0x2000
_HEAD = struct.Struct('=QQIIII')
_EXTENT = struct.Struct('=QQQQQIIII')


def extents(path, count=256):
    """The file's extents as (logical, physical, length, flags)."""
    buf = bytearray(_HEAD.size + _EXTENT.size * count)
    _HEAD.pack_into(buf, 0, 0, 2 ** 64 - 1, FIEMAP_FLAG_SYNC, 0, count, 0)
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.ioctl(fd, FS_IOC_FIEMAP, buf)
    finally:
        os.close(fd)
    mapped = _HEAD.unpack_from(buf, 0)[3]
    out = []
    for i in range(mapped):
        lo, ph, ln, _, _, fl, _, _, _ = _EXTENT.unpack_from(buf, _HEAD.size + i * _EXTENT.size)
        out.append((lo, ph, ln, fl))
    return out


def shares(a, b):
    """True when every extent of a and b is marked shared and they map the
    same blocks."""
    ea, eb = extents(a), extents(b)
    return (bool(ea) and all(e[3] & FIEMAP_EXTENT_SHARED for e in ea + eb)
            and [e[:3] for e in ea] == [e[:3] for e in eb])


# --------------------------------------------------------------------- hook

HOOK_SH = '''#!/bin/sh
echo "$1 $2" >> {log}
[ "$1 $2" = {at} ] || exit 0
exec {py} {me} --hook {cfg} "$1" "$2" >/dev/null 2>>{err}
'''


def write_hook(top, me, at, cfg_json):
    """A hook for kesprun-hook under top: every call logged, the case's
    operations run at step and line at ("opened 4")."""
    paths = {k: os.path.join(top, 'hook.' + k) for k in ('sh', 'log', 'err', 'json')}
    with open(paths['json'], 'w') as f:
        f.write(cfg_json)
    with open(paths['sh'], 'w') as f:
        f.write(HOOK_SH.format(log=shlex.quote(paths['log']), at=shlex.quote(at),
                               py=shlex.quote(sys.executable), me=shlex.quote(me),
                               cfg=shlex.quote(paths['json']), err=shlex.quote(paths['err'])))
    os.chmod(paths['sh'], 0o755)
    for k in ('log', 'err'):
        open(paths[k], 'w').close()
    return paths


def read(path):
    with open(path, 'rb') as f:
        return f.read()


# -------------------------------------------------------------------- cases

FULL = ('kind', 'data', 'ino', 'mode', 'mtime', 'ctime', 'nlink')  # nothing changed at all


class Progs:
    def __init__(self, kesp, chk, run, hook):
        self.kesp, self.chk, self.run, self.hook = kesp, chk, run, hook


def flip(data, at):
    return data[:at] + bytes([data[at] ^ 0x55]) + data[at + 1:]


class Tree:
    """A case's tree (top/tree unless it says where), its script from kesp
    in top, the directories snapshotted (roots), and the runs of kesprun."""

    def __init__(self, progs, top, layout=None, tree=None):
        self.p, self.top = progs, top
        self.tree = tree or os.path.join(top, 'tree')
        self.roots = [self.tree]
        if layout is not None:
            make_tree(self.tree, layout)

    def path(self, rel):
        return os.path.join(self.tree, rel)

    def written(self, rel):
        """The path as kesp writes it."""
        return b'Z:' + os.fsencode(self.path(rel)).replace(b'/', b'\\')

    def kesp(self, *dirs):
        status, script, err = run([self.p.kesp] + list(dirs or [self.tree]))
        if status != 0 or err:
            raise AssertionError('kesp: status %d, %r' % (status, err))
        return self.save(script)

    def save(self, script, name='DUPS.BAT'):
        self.script_path = os.path.join(self.top, name)
        self.script = script
        write(self.script_path, script)
        return script

    def snap(self, *more):
        return snapshot(*(self.roots + list(more)))

    def kesprun(self, *args, script=None):
        return run([self.p.run] + list(args) + [script or self.script_path])


def record_problems(want, got):
    status, out, err = got
    problems = [x for x in (diff('stdout', want.out, out), diff('stderr', want.err, err)) if x]
    if status != want.status:
        problems.append('status %r, expected %d' % (status, want.status))
    return problems


def each_case(tally, label, fn, *args, shm=False):
    """fn(top, *args) in a fresh directory with a plain path (on tmpfs with
    shm); its problems tallied."""
    start = time.monotonic()
    try:
        top = shm_tempdir() if shm else plain_tempdir()
    except Skipped as e:
        tally.skip(label, e)
        return
    try:
        tally.check(label, fn(top, *args), time.monotonic() - start)
    except Skipped as e:
        tally.skip(label, e)
    finally:
        remove_tree(top)


def fs_of(path):
    r = subprocess.run(['findmnt', '-n', '-o', 'FSTYPE', '-T', path], capture_output=True,
                       text=True)
    return r.stdout.strip() or fs_type(path)


# ------------------------------------------------------------------ trees

ONE, TWO, OFF = content(1, 1350), content(2, 310), content(6, 200)
FALSE, NA, NB, PCT = content(3, 400), content(4, 50), content(5, 60), content(7, 70)

# True copies (one with two later copies, one whose path kesp quotes and
# whose '%' it doubles) and nothing else.
TRUE = {
    'A/one.dat': ONE, 'B/one.dat': ONE,
    'A/two.dat': TWO, 'B/two.dat': TWO, 'C/two.dat': TWO,
    'A/x y/50% off.dat': OFF, 'B/x y/50% off.dat': OFF,
    'A/empty.dat': b'', 'B/empty.dat': b'',
}
# The same with false copies, and two groups that share a name: the
# later copy in D has its first copy two "rem del" lines up, not the
# nearest one (which has another size).
MIXED = dict(TRUE, **{
    'A/false.dat': FALSE, 'B/false.dat': flip(FALSE, 399),
    'A/a/n.dat': NA, 'A/b/n.dat': NB, 'B/n.dat': NB, 'C/n.dat': NA, 'D/n.dat': NB,
    'A/x y/100%.dat': PCT, 'C/x y/100%.dat': flip(PCT, 0),
})
MIXED_KEPT = {'B/false.dat': 'the bytes differ at offset 399',
              'C/x y/100%.dat': 'the bytes differ at offset 0'}


def absolute(t, kept):
    return {t.path(rel): why for rel, why in kept.items()}


# ---------------------------------------------------------- changes in place

def rewrite(path, at):
    """A byte rewritten in place; size and modification time kept."""
    st = os.stat(path)
    with open(path, 'r+b') as f:
        f.seek(at)
        b = f.read(1)
        f.seek(at)
        f.write(bytes([b[0] ^ 0xFF]))
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def append(path):
    with open(path, 'ab') as f:
        f.write(b'more')
