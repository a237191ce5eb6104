#!/usr/bin/env python3
"""What kesprun does to the files and what it records: true and false
copies, files changed after kesp and after kespchk, links, bind mounts,
each action on ext4 and tmpfs (and --clone on btrfs and XFS), races driven
at each step by kesprun-hook, stops by signal, its output read back, and
the scripts it refuses.

    python3 tests/host/run_test.py build/kesp build/kespchk build/kesprun build/kesprun-hook

Every case checks both the files left, byte for byte, and the record:
standard output, the count on standard error, the status. No file may be
lost: every file there before a run is still there with its bytes, or was
a later copy whose first copy still holds them; the count over every case
is printed at the end.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostlib import MTIME, Skipped, Tally, diff, plain_tempdir, remove_tree, summary
from runlib import (ENV, Losses, body, content, expect, files_after, fs_type, host,
                    later_paths, line_of, loop_fs, make_tree, mounted, private_names, read,
                    run, shares, shm_tempdir, snap_diff, snapshot, split_line, write,
                    write_hook)

ME = os.path.abspath(__file__)
FULL = ('kind', 'data', 'ino', 'mode', 'mtime', 'ctime', 'nlink')  # nothing changed at all


class Progs:
    def __init__(self, kesp, chk, run, hook):
        self.kesp, self.chk, self.run, self.hook = kesp, chk, run, hook


def flip(data, at):
    return data[:at] + bytes([data[at] ^ 0x55]) + data[at + 1:]


class Tree:
    """A case's tree (top/tree unless it says where), its script from kesp
    in top, the directories snapshotted (roots), and the runs of kesprun."""

    def __init__(self, progs, top, spec=None, tree=None):
        self.p, self.top = progs, top
        self.tree = tree or os.path.join(top, 'tree')
        self.roots = [self.tree]
        if spec is not None:
            make_tree(self.tree, spec)

    def path(self, rel):
        return os.path.join(self.tree, rel)

    def kesp(self, *dirs):
        status, script, err = run([self.p.kesp] + list(dirs or [self.tree]))
        if status != 0 or err:
            raise AssertionError('kesp: status %d, %r' % (status, err))
        return self.save(script)

    def save(self, script, name='DEL.BAT'):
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


def check_shape(script):
    """The groups of n.dat as the case needs them: the nearest "rem del"
    of that name above D's line is the other group's (A/a, 50 bytes), so
    that the case tests what it says."""
    lines = body(script)
    d = [i for i, l in enumerate(lines) if l.endswith(b'\\D\\n.dat')]
    up = [l for l in lines[:d[0]] if l.startswith(b'rem del ') and l.endswith(b'\\n.dat')] \
        if d else []
    if not up or not up[-1].endswith(b'\\A\\a\\n.dat'):
        return ['kesp wrote the groups of n.dat otherwise than the case expects']
    return []


# ---------------------------------------------------------------- actions

def action_case(top, progs, losses, action, args, spec, kept_rel, every_true=None,
                elsewhere=None, movedir=None):
    """One action on a tree: first with -n (nothing may change, and the
    record is the real run's), then for real (the files as the action
    leaves them), then its output read back by kespchk and by kesprun.
    elsewhere: a directory on another file system, where the later copies
    in B and C are moved before kesp walks both."""
    t = Tree(progs, top, spec)
    walk = []
    if elsewhere:
        other = os.path.join(elsewhere, 'other')
        for d in ('B', 'C'):
            shutil.copytree(t.path(d), os.path.join(other, d))
            shutil.rmtree(t.path(d))
        walk = [t.tree, other]
        t.roots.append(other)
    if action == 'move':
        movedir = movedir or os.path.join(top, 'moved')
        os.makedirs(movedir, exist_ok=True)
        args = [a.replace('DIR', movedir) for a in args]
        t.roots.append(movedir)
    script = t.kesp(*walk)
    problems = check_shape(script) if 'D/n.dat' in spec else []
    kept = absolute(t, kept_rel)
    if every_true:
        kept.update({p: every_true for p in later_paths(script) if p not in kept})
    before = t.snap()

    def wanted(dry):
        want = expect(script, kept, before, action, dry)
        if action == 'clone' and not want.acted:
            want = want._replace(status=2)
        return want

    def recorded(want, got):
        problems = record_problems(want, got)
        if action == 'clone' and want.status == 2 and \
                all(x.startswith('stderr differs') for x in problems):
            # The count, then one line saying that nothing could be shared.
            err = got[2]
            if err.startswith(want.err) and err.count(b'\n') == 2:
                return []
        return problems

    got = t.kesprun('-n', *args)
    problems += ['-n: ' + x for x in recorded(wanted(True), got)]
    problems += ['-n changed: ' + x for x in snap_diff(before, t.snap(), FULL, dirs=True)]
    dry_out = got[1]

    want = wanted(False)
    got = t.kesprun(*args)
    after = t.snap()
    problems += recorded(want, got)
    if dry_out != got[1]:
        problems.append(diff('the record of -n against the real run\'s', got[1], dry_out))
    problems += snap_diff(files_after(before, want.acted, action, movedir), after)
    problems += ['left: %s' % p for p in private_names(after)]
    problems += losses.count(before, after, script)
    if action == 'link':
        for p, f in want.acted:
            a, b = os.stat(p), os.stat(f)
            if (a.st_ino, a.st_dev) != (b.st_ino, b.st_dev) or a.st_nlink < 2:
                problems.append('%s: not a link of %s' % (p, f))
    if got[1].endswith(b')\n'):
        problems += read_back(t, progs, losses, action, args, got[1])
    return problems


def read_back(t, progs, losses, action, args, out):
    """kespchk takes the output (it keeps every line whose file is gone or
    is now its first copy); kesprun run on it again acts on nothing: each
    line it had deleted or moved is kept as gone, one it had linked as an
    alias."""
    path = os.path.join(t.top, 'DONE.BAT')
    write(path, out)
    problems = []
    status, chk_out, chk_err = run([progs.chk, path])
    dels = len(later_paths(out))
    if action == 'clone':
        want_chk, dels = out, 0
    else:
        want_chk = b''.join((b'rem kept ' + split_line(l)[1] if split_line(l)[0] == 'later'
                             else l) + b'\n' for l in body(out)) + summary(0, 0, 0, 0)
    x = diff('kespchk on the output: stdout', want_chk, chk_out)
    problems += [x] if x else []
    want_err = (b'%d of %d later copies differ from their first copy.\n' % (dels, dels)
                if dels else b'')
    if chk_err != want_err or status != (1 if dels else 0):
        problems.append('kespchk on the output: status %d, %r' % (status, chk_err))
    if action == 'clone':
        return problems
    before = t.snap()
    why = 'an alias of its first copy' if action == 'link' else 'gone'
    want = expect(out, {p: why for p in later_paths(out)}, before, action)
    got = t.kesprun(*args, script=path)
    after = t.snap()
    problems += ['run again: ' + x for x in record_problems(want, got)]
    problems += ['run again changed: ' + x for x in snap_diff(before, after, FULL, dirs=True)]
    problems += losses.count(before, after, out)
    return problems


def actions(tally, progs, losses):
    """Each action on ext4 and on tmpfs, -n with it, and where an action
    cannot be done: --move and --link across file systems, --clone where
    the file system cannot share blocks."""
    here = fs_of(tempfile.gettempdir())
    for shm in (False, True):
        fs = 'tmpfs (/dev/shm)' if shm else here
        for label, action, args, spec, kept, every in (
                ('delete', 'delete', [], MIXED, MIXED_KEPT, None),
                ('--link' if shm else '-l', 'link', ['--link' if shm else '-l'], MIXED,
                 MIXED_KEPT, None),
                ('--move DIR' if shm else '-m DIR', 'move',
                 ['--move' if shm else '-m', 'DIR'], MIXED, MIXED_KEPT, None),
                ('-c' if shm else '--clone', 'clone', ['-c' if shm else '--clone'], TRUE, {},
                 'not supported by the file system')):
            each_case(tally, 'actions: %s on %s' % (label, fs), action_case, progs, losses,
                      action, args, spec, kept, every, shm=shm)

    def across(top, action, args):
        shm = shm_tempdir()
        try:
            if action == 'move':
                return action_case(top, progs, losses, action, args, TRUE, {},
                                   'another file system', movedir=os.path.join(shm, 'moved'))
            return action_case(top, progs, losses, action, args, TRUE, {},
                               'another file system', elsewhere=shm)
        finally:
            remove_tree(shm)
    each_case(tally, 'actions: --move=DIR with DIR on tmpfs, the tree on %s: another file '
              'system, nothing moved' % here, across, 'move', ['--move=DIR'])
    each_case(tally, 'actions: --link with the later copies on tmpfs, their first copies '
              'on %s: another file system' % here, across, 'link', ['--link'])


# ------------------------------------------------------------------- clone

CLONE = {  # sizes past an inline extent, one not a multiple of a block
    'A/big.dat': content(11, 131172), 'B/big.dat': content(11, 131172),
    'A/odd.dat': content(12, 70000), 'B/odd.dat': content(12, 70000),
    'C/odd.dat': content(12, 70000),
    'A/false.dat': content(13, 65536), 'B/false.dat': flip(content(13, 65536), 40000),
}


def clone_case(top, progs, losses, kind):
    """--clone where the file system shares blocks: each later copy keeps
    its name, inode, mode and time, and afterwards maps the same extents
    as its first copy, each marked shared."""
    with loop_fs(top, kind) as mnt:
        t = Tree(progs, top, CLONE, os.path.join(mnt, 'tree'))
        os.chmod(t.path('C/odd.dat'), 0o640)
        os.utime(t.path('C/odd.dat'), (MTIME + 1, MTIME + 1))  # same DOS time
        os.sync()
        script = t.kesp()
        kept = {t.path('B/false.dat'): 'the bytes differ at offset 40000'}
        before = t.snap()
        problems = ['shared before the run: %s' % p for p, f in
                    expect(script, kept, before, 'clone').acted if shares(p, f)]
        want = expect(script, kept, before, 'clone', dry=True)
        got = t.kesprun('-n', '-c')
        problems += ['-n: ' + x for x in record_problems(want, got)]
        problems += ['-n changed: ' + x for x in snap_diff(before, t.snap(), FULL, dirs=True)]
        want = expect(script, kept, before, 'clone')
        got = t.kesprun('--clone')
        after = t.snap()
        problems += record_problems(want, got)
        problems += snap_diff(files_after(before, want.acted, 'clone'), after)
        problems += ['left: %s' % p for p in private_names(after)]
        for p, f in want.acted:
            if not shares(p, f):
                problems.append('%s does not share the extents of %s' % (p, f))
        problems += ['%s shares extents' % t.path('B/false.dat')] if shares(
            t.path('B/false.dat'), t.path('A/false.dat')) else []
        problems += losses.count(before, after, script)
        if got[1]:
            problems += read_back(t, progs, losses, 'clone', ['-c'], got[1])
        return problems


def clones(tally, progs, losses):
    for kind in ('btrfs', 'xfs'):
        each_case(tally, 'actions: --clone on %s' % kind, clone_case, progs, losses, kind)


# ----------------------------------------------------------- changed files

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


def touch(path):
    os.utime(path, None)


def to_symlink(target):
    def change(path):
        os.unlink(path)
        os.symlink(target, path)
    return change


def to_dir(path):
    os.unlink(path)
    os.makedirs(os.path.join(path, 'inside'))


def dir_to_symlink(target):
    def change(path):
        d = os.path.dirname(path)
        os.rename(d, d + '.real')
        os.symlink(target, d)
    return change


CHANGED = 'changed: no longer the size, date or time of its first copy'
SYMLINK = 'a symbolic link in its path'
# name, size, what is done to the later copy (or the first) after the
# script was written, the reason kesprun keeps it for
CHANGES = [
    ('rewritten, same size and time', 5000, lambda l, f: rewrite(l, 1234),
     'the bytes differ at offset 1234'),
    ('appended to', 300, lambda l, f: append(l), CHANGED),
    ('touched', 300, lambda l, f: touch(l), CHANGED),
    ('gone', 300, lambda l, f: os.unlink(l), 'gone'),
    ('its first copy gone', 300, lambda l, f: os.unlink(f), 'the first copy is missing'),
    ('a symbolic link to its first copy', 300, lambda l, f: to_symlink(f)(l), SYMLINK),
    ('a directory', 300, lambda l, f: to_dir(l), 'not an ordinary file'),
    ("its directory a symbolic link to its first copy's", 300,
     lambda l, f: dir_to_symlink(os.path.dirname(f))(l), SYMLINK),
]


def changed_case(top, progs, losses, through_chk):
    """Later copies changed after the script was written (or after kespchk
    checked it): each kept with its reason, never followed through a link;
    one untouched true copy still goes, and a line kespchk kept passes."""
    spec = {'A/true.dat': ONE, 'B/true.dat': ONE,
            'A/false.dat': FALSE, 'B/false.dat': flip(FALSE, 7)}
    for i, (_, size, _, _) in enumerate(CHANGES):
        d = content(100 + i, size)
        spec['A/d%d/c%d.dat' % (i, i)] = d
        spec['B/d%d/c%d.dat' % (i, i)] = d
    t = Tree(progs, top, spec)
    script = t.kesp()
    kept = {}
    problems = []
    if through_chk:
        status, out, err = run([progs.chk, t.script_path])
        if status != 1 or out.count(b'\nrem kept ') != 1:
            return ['kespchk: status %d, %r' % (status, err)]
        script = t.save(out, 'CHECKED.BAT')
    else:
        kept[t.path('B/false.dat')] = 'the bytes differ at offset 7'
    for i, (name, _, change, why) in enumerate(CHANGES):
        later, first = t.path('B/d%d/c%d.dat' % (i, i)), t.path('A/d%d/c%d.dat' % (i, i))
        change(later, first)
        kept[later] = why
    before = t.snap()
    want = expect(script, kept, before)
    got = t.kesprun()
    after = t.snap()
    problems += record_problems(want, got)
    problems += snap_diff(files_after(before, want.acted, 'delete'), after)
    problems += ['left: %s' % p for p in private_names(after)]
    problems += losses.count(before, after, script)
    return problems


def changed(tally, progs, losses):
    for through_chk in (False, True):
        each_case(tally, 'changed after %s: %s' % (
            'kespchk' if through_chk else 'kesp', ', '.join(c[0] for c in CHANGES)),
            changed_case, progs, losses, through_chk)


# -------------------------------------------------------- one file, two names

def same_file_case(top, progs, losses):
    """A later copy that is a hard link of its first copy is an alias; two
    later copies that are one file are each the same file as the other's
    line; a true copy beside them still goes."""
    t = Tree(progs, top, {
        'A/h.dat': ONE, 'B/h.dat': ('link', 'A/h.dat'),
        'A/s.dat': TWO, 'B/s.dat': TWO, 'C/s.dat': ('link', 'B/s.dat'),
        'A/t.dat': OFF, 'B/t.dat': OFF})
    script = t.kesp()
    b, c = line_of(script, t.path('B/s.dat')), line_of(script, t.path('C/s.dat'))
    kept = {t.path('B/h.dat'): 'an alias of its first copy',
            t.path('B/s.dat'): 'the same file as line %d' % c,
            t.path('C/s.dat'): 'the same file as line %d' % b}
    before = t.snap()
    want = expect(script, kept, before)
    got = t.kesprun()
    after = t.snap()
    problems = record_problems(want, got)
    problems += snap_diff(files_after(before, want.acted, 'delete'), after)
    problems += losses.count(before, after, script)
    return problems


def bind_case(top, progs, losses):
    """One directory walked twice through a bind mount: every file under
    the mount is its own first copy (an alias, kept); a true copy beside
    it goes."""
    if os.geteuid() != 0:
        raise Skipped('not root: no bind mount')
    t = Tree(progs, top, {'A/f.dat': ONE, 'A/g.dat': TWO, 'C/f.dat': ONE})
    os.mkdir(t.path('B'))
    with mounted(['mount', '--bind', t.path('A'), t.path('B')], t.path('B')):
        script = t.kesp()
        kept = {t.path('B/f.dat'): 'an alias of its first copy',
                t.path('B/g.dat'): 'an alias of its first copy'}
        before = t.snap()
        want = expect(script, kept, before)
        got = t.kesprun()
        after = t.snap()
        problems = record_problems(want, got)
        problems += snap_diff(files_after(before, want.acted, 'delete'), after)
        problems += losses.count(before, after, script)
    return problems


def unreadable_case(top, progs, losses):
    """A later copy its user cannot read (run as nobody): kept with the
    system's words for it; a true copy beside it goes."""
    if os.geteuid() != 0 or not shutil.which('setpriv'):
        raise Skipped('not root, or no setpriv: no other user to run as')
    t = Tree(progs, top, {'A/r.dat': ONE, 'B/r.dat': ONE, 'A/t.dat': TWO, 'B/t.dat': TWO})
    script = t.kesp()
    os.chmod(top, 0o755)
    for dirpath, dirnames, filenames in os.walk(t.tree):
        for n in dirnames + filenames + ['.']:
            os.chown(os.path.join(dirpath, n), 65534, 65534)
    os.chmod(t.path('B/r.dat'), 0)
    before = t.snap()
    want = expect(script, {t.path('B/r.dat'): 'unreadable: Permission denied'}, before)
    got = run(['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups', progs.run,
               t.script_path])
    after = t.snap()
    problems = record_problems(want, got)
    problems += snap_diff(files_after(before, want.acted, 'delete'), after)
    problems += losses.count(before, after, script)
    return problems


def casefold_case(top, progs, losses):
    """A case-insensitive directory reached under two spellings: one
    file, an alias of its first copy."""
    reasons = []
    for kind in ('ext4-casefold', 'xfs-ascii-ci', 'vfat'):
        try:
            with loop_fs(top, kind, '300M' if kind.startswith('xfs') else '64M') as mnt:
                d = os.path.join(mnt, 'ci')
                os.mkdir(d)
                if kind == 'ext4-casefold':
                    r = subprocess.run(['chattr', '+F', d], capture_output=True, text=True)
                    if r.returncode != 0:
                        raise Skipped('chattr +F: %s' % r.stderr.strip())
                write(os.path.join(d, 'Sub', 'f.dat'), ONE)
                t = Tree(progs, top, tree=d)
                script = t.kesp(os.path.join(d, 'Sub'), os.path.join(d, 'SUB'))
                kept = {p: 'an alias of its first copy' for p in later_paths(script)}
                if not kept:
                    return ['kesp named no later copy under the two spellings']
                before = t.snap()
                want = expect(script, kept, before)
                got = t.kesprun()
                after = t.snap()
                problems = record_problems(want, got)
                problems += snap_diff(before, after)
                problems += losses.count(before, after, script)
                return problems
        except Skipped as e:
            reasons.append('%s: %s' % (kind, e))
    raise Skipped('no case-insensitive file system mounts here (%s); the bind mount '
                  'case stands for it' % '; '.join(reasons))


# -------------------------------------------------------------------- hook

def hook_main(cfg_path, step, line):
    """kesprun-hook's hook: the case's operations, at the step it wants."""
    with open(cfg_path) as f:
        cfg = json.load(f)
    with open(cfg['log'], 'a') as f:
        f.write('ran %s %s %d\n' % (step, line, os.getppid()))
    for op, *args in cfg['ops']:
        if op == 'swapdir':       # a directory for a symbolic link to another
            d, target = args
            os.rename(d, d + '.real')
            os.symlink(target, d)
        elif op == 'replace':     # another file of the same size and time
            path, aside = args
            data = flip(read(path), 0)
            os.rename(path, aside)
            write(path + '.new', data)
            os.rename(path + '.new', path)
        elif op == 'rewrite':
            rewrite(*args)
        elif op == 'append':
            append(*args)
        elif op == 'touch':
            os.utime(args[0], (MTIME + 3600, MTIME + 3600))
        elif op == 'aside':
            os.rename(*args)
        elif op == 'private':     # the private name taken by another file
            d, aside = args
            names = [n for n in os.listdir(d) if n.startswith('.kesprun-')]
            if len(names) != 1:
                raise SystemExit('private names: %r' % names)
            p = os.path.join(d, names[0])
            data = flip(read(p), 0)
            os.rename(p, aside)
            write(p, data)
        elif op == 'kill':
            sig, times = args
            for _ in range(times):
                os.kill(os.getppid(), sig)
        else:
            raise SystemExit('no operation %r' % op)


def hook_env(top, at, ops):
    paths = write_hook(top, ME, at, json.dumps({'log': os.path.join(top, 'hook.log'),
                                                'ops': ops}))
    return dict(ENV, KESPRUN_HOOK=paths['sh']), paths


def hook_ran(paths, at, kesprun_pid=None):
    """Problems unless the hook ran its operations at at, in kesprun."""
    log = read(paths['log']).decode()
    err = read(paths['err']).decode()
    ran = [l for l in log.splitlines() if l.startswith('ran ' + at + ' ')]
    problems = ['the hook failed: %s' % err.strip()] if err.strip() else []
    if not ran:
        problems.append('the hook never ran at %s (it ran at: %s)'
                        % (at, ', '.join(l for l in log.splitlines()
                                         if not l.startswith('ran ')) or 'nothing'))
    elif kesprun_pid is not None and ran[0].split()[-1] != str(kesprun_pid):
        problems.append('the hook ran in %s, not in kesprun (%d)' % (ran[0], kesprun_pid))
    return problems


STEPS = ('opened', 'proved', 'renamed', 'checked')
HOOKED = {'A1/g.dat': ONE, 'A2/g.dat': ONE, 'D1/f.dat': TWO, 'D2/f.dat': TWO,
          'E1/h.dat': OFF, 'E2/h.dat': OFF}


def hook_case(top, progs, losses, action, step, ops_of, outcomes, first_stays=True):
    """A change made at one step of D2/f.dat's proof or act. outcomes maps
    each reason the line may be kept for (None: acted on) to a check of
    the files. Unless the case changes it itself (first_stays false), the
    first copy holds its bytes whatever happens; the later copies before
    and after D2/f.dat go as usual."""
    t = Tree(progs, top, HOOKED)
    movedir = os.path.join(top, 'moved')
    args = []
    if action == 'link':
        args = ['-l']
    elif action == 'move':
        os.mkdir(movedir)
        t.roots.append(movedir)
        args = ['-m', movedir]
    script = t.kesp()
    later, first = t.path('D2/f.dat'), t.path('D1/f.dat')
    at = '%s %d' % (step, line_of(script, later))
    ops, renamed = ops_of(t)
    env, paths = hook_env(top, at, ops)
    before = t.snap()
    p = subprocess.Popen([progs.hook] + args + [t.script_path], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = p.communicate(timeout=60)
    after = t.snap()
    problems = hook_ran(paths, at, p.pid)
    # What became of D2/f.dat, read from the record.
    mine = [l for l in body(out) if host(split_line(l)[1]) == later] \
        if b'\nrem File(s)' in out else []
    why = None
    if mine and mine[0].startswith(b'rem kept '):
        why = split_line(mine[0])[2].decode()[2:-1]
    if why not in outcomes:
        problems.append('D2/f.dat: %s, expected %s' % (
            'kept (%s)' % why if why else 'acted on',
            ' or '.join('kept (%s)' % w if w else 'acted on' for w in outcomes)))
    else:
        kept = {later: why} if why else {}
        want = expect(script, kept, before, action)
        problems += record_problems(want, (p.returncode, out, err))
        problems += outcomes[why](t, before, after)
        for rel in ('A2/g.dat', 'E2/h.dat'):
            problems += acted(action, rel, rel.replace('2/', '1/'))(t, before, after)
    a, b = before[first], after.get(first)
    if first_stays and (not b or b.data != a.data or b.ino != a.ino):
        problems.append('the first copy D1/f.dat was lost or changed')
    problems += ['left: %s' % x for x in private_names(after)]
    problems += losses.count(before, after, script, renamed)
    return problems


def same_as_before(*rels):
    def check(t, before, after):
        problems = []
        for rel, now in rels:
            a, b = before.get(t.path(rel)), after.get(t.path(now))
            if not b or b.data != a.data:
                problems.append('%s: not there with its bytes' % now)
        return problems
    return check


def holds(rel, data_of):
    def check(t, before, after):
        e = after.get(t.path(rel))
        return [] if e and e.data == data_of(t, before) else ['%s: not the bytes expected' % rel]
    return check


def acted(action, now='D2.real/f.dat', first='D1/f.dat'):
    """The later copy acted on where it now is (its script path with D2
    for D2.real)."""
    def check(t, before, after):
        e = after.get(t.path(now))
        f = after.get(t.path(first))
        if not f:
            return ['%s: gone' % first]
        if action == 'link':
            ok = e is not None and e.ino == f.ino
        elif action == 'move':
            m = after.get(os.path.join(t.top, 'moved', t.path(now.replace('.real', ''))[1:]))
            ok = e is None and m is not None and m.data == f.data
        else:
            ok = e is None
        return [] if ok else ['%s: not %s' % (now, {'delete': 'deleted', 'link': 'linked',
                                                      'move': 'moved'}[action])]
    return check


def hook_races(tally, progs, losses):
    """Changes made between proof and act, at each step, with
    kesprun-hook. Above all, a directory on the later copy's path swapped
    for a symbolic link to its first copy's directory: opened again by path
    the later copy would be the first copy itself."""
    swap = lambda t: ([['swapdir', t.path('D2'), t.path('D1')]],
                      [(t.path('D2'), t.path('D2.real'))])
    # Kept: the later copy under D2.real with its bytes; acted on: done to
    # the file compared, which is there under D2.real, not to the first copy.
    for action in ('delete', 'link', 'move'):
        for step in STEPS:
            outcomes = {None: acted(action)}
            for why in ('a symbolic link in its path', 'replaced before it could go'):
                outcomes[why] = same_as_before(('D2/f.dat', 'D2.real/f.dat'))
            each_case(tally, 'race: %s, a directory on the path swapped for a symbolic link '
                      'to the first copy\'s, at %s' % (action, step),
                      hook_case, progs, losses, action, step, swap, outcomes)
    aside = lambda t: t.path('aside.dat')  # in the tree: the snapshot sees it
    replaced = holds('D2/f.dat', lambda t, before: flip(before[t.path('D2/f.dat')].data, 0))
    rows = [
        ('the later copy rewritten in place', 'opened',
         lambda t: ([['rewrite', t.path('D2/f.dat'), 77]], []),
         {'changed while it was compared': holds(
             'D2/f.dat', lambda t, b: rewrite_bytes(b[t.path('D2/f.dat')].data, 77))}),
        ('the later copy appended to', 'opened',
         lambda t: ([['append', t.path('D2/f.dat')]], []),
         {'changed while it was compared': holds(
             'D2/f.dat', lambda t, b: b[t.path('D2/f.dat')].data + b'more')}),
        ('the later copy replaced', 'opened',
         lambda t: ([['replace', t.path('D2/f.dat'), aside(t)]],
                    [(t.path('D2/f.dat'), aside(t))]),
         {'replaced before it could go': replaced, 'changed while it was compared': replaced}),
        ('the later copy replaced', 'proved',
         lambda t: ([['replace', t.path('D2/f.dat'), aside(t)]],
                    [(t.path('D2/f.dat'), aside(t))]),
         {'replaced before it could go': replaced}),
        ('its private name taken by another file', 'renamed',
         lambda t: ([['private', t.path('D2'), aside(t)]], [(t.path('D2/f.dat'), aside(t))]),
         {'replaced before it could go': replaced}),
        ('the first copy moved away', 'renamed',
         lambda t: ([['aside', t.path('D1/f.dat'), aside(t)]],
                    [(t.path('D1/f.dat'), aside(t))]),
         {'the first copy is missing': same_as_before(('D2/f.dat', 'D2/f.dat'))}),
        ('the first copy replaced', 'renamed',
         lambda t: ([['replace', t.path('D1/f.dat'), aside(t)]],
                    [(t.path('D1/f.dat'), aside(t))]),
         {w: same_as_before(('D2/f.dat', 'D2/f.dat'))
          for w in ('the first copy is missing', 'the first copy changed')}),
        ('the first copy touched', 'renamed',
         lambda t: ([['touch', t.path('D1/f.dat')]], []),
         {w: same_as_before(('D2/f.dat', 'D2/f.dat'))
          for w in ('the first copy is missing', 'the first copy changed')}),
    ]
    for label, step, ops_of, outcomes in rows:
        # Where the case itself changes the first copy, its outcome checks it.
        first_stays = not label.startswith('the first copy')
        each_case(tally, 'race: %s, at %s' % (label, step), hook_case, progs, losses,
                  'delete', step, ops_of, outcomes, first_stays)


def rewrite_bytes(data, at):
    return data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1:]


# ------------------------------------------------------------------- stops

LONG = 'g4' + 'L' * 246 + '.dat'  # 252 bytes: its private name is cut to 255
STOPPED = {'A/g1.dat': ONE, 'B/g1.dat': ONE, 'A/g2.dat': TWO, 'B/g2.dat': TWO,
           'A/g3.dat': OFF, 'B/g3.dat': OFF, 'A/' + LONG: FALSE, 'B/' + LONG: FALSE}
# signal, how many, step, which later copy (1 to 4), action
STOPS = [
    (signal.SIGINT, 1, 'opened', 1, 'delete'),
    (signal.SIGTERM, 1, 'proved', 2, 'delete'),
    (signal.SIGHUP, 1, 'renamed', 3, 'delete'),
    (signal.SIGINT, 1, 'checked', 4, 'delete'),
    (signal.SIGTERM, 1, 'renamed', 2, 'link'),
    (signal.SIGHUP, 1, 'checked', 3, 'move'),
    (signal.SIGHUP, 1, 'opened', 4, 'move'),
    (signal.SIGINT, 2, 'renamed', 2, 'delete'),   # the second ends it at once
    (signal.SIGKILL, 1, 'renamed', 4, 'delete'),
    (signal.SIGKILL, 1, 'checked', 3, 'link'),
]


def stop_case(top, progs, losses, sig, times, step, nth, action):
    """A signal sent to kesprun by its hook at one step: it ends by that
    signal, its record whole lines of the complete one and no summary, the
    line under way done (and recorded) or undone, no private name left and
    no file lost. Killed outright (or by a second signal) it leaves at most
    the one later copy under way under a private name in its directory."""
    t = Tree(progs, top, STOPPED)
    movedir = os.path.join(top, 'moved')
    args = {'delete': [], 'link': ['--link'], 'move': ['--move', movedir]}[action]
    if action == 'move':
        os.mkdir(movedir)
        t.roots.append(movedir)
    script = t.kesp()
    laters = later_paths(script)
    target = laters[nth - 1]
    at = '%s %d' % (step, line_of(script, target))
    env, paths = hook_env(top, at, [['kill', int(sig), times]])
    before = t.snap()
    complete = expect(script, {}, before, action)
    p = subprocess.Popen([progs.hook] + args + [t.script_path], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = p.communicate(timeout=60)
    after = t.snap()
    problems = hook_ran(paths, at, p.pid)
    if p.returncode != -sig:
        problems.append('status %r, expected death by %s' % (p.returncode, sig.name))
    outright = sig == signal.SIGKILL or times > 1
    if not complete.out.startswith(out):
        n = out.count(b'\n') + (not out.endswith(b'\n'))
        problems.append(diff('stdout against the complete record',
                             b''.join(complete.out.splitlines(True)[:n]), out))
    elif (out and not out.endswith(b'\n')) and not outright:
        problems.append('stdout ends inside a line: %r' % out[-80:])
    if b'\n\n' in out or out.startswith(b'\n') or b'rem File(s)' in out:
        problems.append('a summary in a stopped run')
    whole = out[:out.rfind(b'\n') + 1].split(b'\n')[:-1]
    done = {host(split_line(l)[1]) for l in whole if l.startswith(b'    del ')}
    privates = private_names(after)
    if outright:
        if len(privates) > 1 or (sig == signal.SIGKILL and len(privates) != 1):
            problems.append('private names left: %r' % privates)
    else:
        problems += ['left: %s' % x for x in privates]
    for x in privates:
        n = os.path.basename(x)
        m = re.fullmatch(r'\.kesprun-(\d+)-(\d+)-.*', n, re.S)
        full = m and '.kesprun-%s-%s-%s' % (m[1], m[2], os.path.basename(target))
        if (not m or int(m[1]) != p.pid or n != full[:255]
                or os.path.dirname(x) != os.path.dirname(target)
                or after[x].data != before[target].data):
            problems.append('private name %s: not .kesprun-%d-N-%s cut to 255 bytes, '
                            'in its directory, with its bytes'
                            % (n[:40] + '...', p.pid, os.path.basename(target)[:20]))
    # Each later copy acted on exactly when its line is in the record.
    for l, f in complete.acted:
        moved = os.path.join(movedir, l[1:])
        e = after.get(l)
        if action == 'delete':
            gone = e is None
        elif action == 'move':
            gone = e is None and moved in after
        else:
            gone = e is not None and e.ino == before[f].ino
        under_private = e is None and any(
            os.path.dirname(x) == os.path.dirname(l) for x in privates)
        if gone and l not in done and not outright:
            # Killed outright, the lines written may not have left the buffer.
            problems.append('%s acted on, its line not written' % l)
        elif not gone and l in done:
            problems.append('%s recorded as done, but it is not' % l)
        elif not gone and not under_private and (
                not e or e.data != before[l].data or e.ino != before[l].ino):
            problems.append('%s changed but not acted on' % l)
    problems += losses.count(before, after, script)
    return problems


def stops(tally, progs, losses):
    for sig, times, step, nth, action in STOPS:
        label = 'stop: %s%s at %s of later copy %d, %s' % (
            sig.name, ' twice' if times > 1 else '', step, nth, action)
        each_case(tally, label, stop_case, progs, losses, sig, times, step, nth, action)


# ----------------------------------------------------------- refused input

def refused(tally, progs, losses):
    """Scripts and arguments refused: status 2, a message naming the line
    or the cause, no output and nothing touched; and standard input read
    with - or no script."""
    def kept_reason(s):
        lines = s.split(b'\n')
        assert lines[1].startswith(b'    del Z:'), lines[1]
        lines[1] = b'rem kept ' + lines[1][8:] + b' (100%)'
        return b'\n'.join(lines)

    def bad_line(s):
        lines = s.split(b'\n')
        return b'\n'.join(lines[:2] + [b'echo hello'] + lines[2:])
    rows = [  # label, the script made from kesp's, arguments, a text the message holds
        ('not a kesp script', bad_line, None, [b':3:', b'not a line of a kesp script']),
        ('no summary', lambda s: b'\n'.join(s.split(b'\n')[:-6]) + b'\n', None,
         [b'no summary']),
        ('its last line not whole', lambda s: s[:-1], None, [b'not whole']),
        ('a kept reason with a %', kept_reason, None,
         [b':2:', b'a reason kesp would not write']),
        ('missing', None, lambda t: [os.path.join(t.top, 'nosuch.bat')],
         [b"can't read the script"]),
        ('a directory', None, lambda t: [t.top], [b"can't read the script"]),
        ('no summary, from standard input', lambda s: b'\n'.join(s.split(b'\n')[:-6]) + b'\n',
         lambda t: ['-'],
         [b'no summary']),
        ('a bad option', None, lambda t: ['-x', t.script_path], [b'-x']),
        ('two actions', None, lambda t: ['-l', '-c', t.script_path], []),
        ('two scripts', None, lambda t: [t.script_path, t.script_path], []),
        ('--move to a directory that is not there', None,
         lambda t: ['--move', os.path.join(t.top, 'nosuch'), t.script_path], [b'nosuch']),
    ]
    for label, make, argv, says in rows:
        def case(top, make=make, argv=argv, says=says):
            t = Tree(progs, top, TRUE)
            script = t.kesp()
            if make:
                t.save(make(script))
            args = argv(t) if argv else [t.script_path]
            before = t.snap()
            status, out, err = run([progs.run] + args, stdin=t.script_path)
            problems = [] if status == 2 else ['status %r, expected 2' % status]
            if out:
                problems.append('stdout: %r' % out[:200])
            if err.count(b'\n') != 1 or any(s not in err for s in says):
                problems.append('stderr %r: expected one line with %r' % (err, says))
            problems += ['changed: ' + x for x in snap_diff(before, t.snap(), FULL, dirs=True)]
            return problems
        each_case(tally, 'refused: ' + label, case)

    def terminal(top):
        """No script while standard input is a terminal: a usage error."""
        master, slave = os.openpty()
        try:
            p = subprocess.run([progs.run], stdin=slave, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=20, env=ENV)
        finally:
            os.close(master)
            os.close(slave)
        return [] if p.returncode == 2 and p.stderr else [
            'status %r, %r' % (p.returncode, p.stderr)]
    each_case(tally, 'refused: no script, standard input a terminal', terminal)

    def helps(top):
        problems = []
        usage = (b'kesprun version 1.00  Copyright (c) 2026 The kesp authors\n'
                 b'Usage: kesprun [-n] [-l | -c | -m DIR] [SCRIPT]\n')
        for args, first in ((['-h'], usage), (['--help'], usage),
                            (['--version'], usage.split(b'\n')[0] + b'\n')):
            status, out, err = run([progs.run] + args)
            if status != 0 or err or not out.startswith(first):
                problems.append('%s: status %d, %r, %r' % (args, status, out[:120], err))
            if args != ['--version'] and not all(
                    l.startswith(b'\t') for l in out.split(b'\n')[2:-1]):
                problems.append('%s: a line after the second without its tab' % args)
        return problems
    each_case(tally, 'usage: -h, --help, --version', helps)

    def stdin(top):
        """- and no script read standard input: the same record as the
        file gives; a real run from a pipe acts."""
        t = Tree(progs, top, MIXED)
        script = t.kesp()
        before = t.snap()
        problems = []
        want = expect(script, absolute(t, MIXED_KEPT), before, dry=True)
        for args in (['-n', '-'], ['-n']):
            got = run([progs.run] + args, stdin=t.script_path)
            problems += ['%s: %s' % (args, x) for x in record_problems(want, got)]
        got = run([progs.run, '-'], data=script)
        want = expect(script, absolute(t, MIXED_KEPT), before)
        after = t.snap()
        problems += ['-, a pipe: ' + x for x in record_problems(want, got)]
        problems += snap_diff(files_after(before, want.acted, 'delete'), after)
        problems += losses.count(before, after, script)
        return problems
    each_case(tally, 'standard input: -n -, -n with none, and - from a pipe', stdin)


# -------------------------------------------------------------------- main

def main():
    if len(sys.argv) == 5 and sys.argv[1] == '--hook':
        hook_main(*sys.argv[2:])
        return 0
    if len(sys.argv) != 5:
        sys.exit('usage: run_test.py build/kesp build/kespchk build/kesprun build/kesprun-hook')
    progs = Progs(*(os.path.abspath(a) for a in sys.argv[1:]))
    for prog in sys.argv[1:]:
        if not os.access(prog, os.X_OK):
            print('SKIP everything: %s is not an executable' % prog)
            return 77
    tally, losses = Tally(), Losses()
    actions(tally, progs, losses)
    clones(tally, progs, losses)
    changed(tally, progs, losses)
    each_case(tally, 'one file, two names: a hard link of its first copy, two later copies '
              'one file', same_file_case, progs, losses)
    each_case(tally, 'one directory walked twice through a bind mount', bind_case, progs, losses)
    each_case(tally, 'a later copy unreadable to its user', unreadable_case, progs, losses)
    each_case(tally, 'a case-insensitive file system under two spellings', casefold_case,
              progs, losses)
    hook_races(tally, progs, losses)
    stops(tally, progs, losses)
    refused(tally, progs, losses)
    print('files lost: %d' % losses.total)
    if tally.passed + tally.failed == 0:
        print('%d skipped' % tally.skipped)
        return 77
    return tally.finish()


if __name__ == '__main__':
    sys.exit(main())
