"""Later copies changed after kesp or after kespchk, and a later copy that
is its first copy under another name: a hard link, a bind mount, a second
mount; and one its user cannot read. (A case-insensitive file system is
in run_shares.py.)"""

import os
import shutil

from hostlib import Skipped
from runlib import (FALSE, OFF, ONE, TWO, Tree, append, content, each_case, expect,
                    files_after, flip, line_of, mounted, private_names, record_problems,
                    rewrite, run, snap_diff)


# ----------------------------------------------------------- changed files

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
    layout = {'A/true.dat': ONE, 'B/true.dat': ONE,
            'A/false.dat': FALSE, 'B/false.dat': flip(FALSE, 7)}
    for i, (_, size, _, _) in enumerate(CHANGES):
        d = content(100 + i, size)
        layout['A/d%d/c%d.dat' % (i, i)] = d
        layout['B/d%d/c%d.dat' % (i, i)] = d
    t = Tree(progs, top, layout)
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
    problems += kept_run(t, script, kept, losses)
    return problems


def changed(tally, progs, losses):
    for through_chk in (False, True):
        each_case(tally, 'changed after %s: %s' % (
            'kespchk' if through_chk else 'kesp', ', '.join(c[0] for c in CHANGES)),
            changed_case, progs, losses, through_chk)


# -------------------------------------------------------- one file, two names

def kept_run(t, script, kept, losses):
    """kesprun on the script: the lines in kept kept for their reasons,
    every other later copy deleted, nothing left under a private name, no
    file lost."""
    before = t.snap()
    want = expect(script, kept, before)
    got = t.kesprun()
    after = t.snap()
    problems = record_problems(want, got)
    problems += snap_diff(files_after(before, want.acted, 'delete'), after)
    problems += ['left: %s' % p for p in private_names(after)]
    problems += losses.count(before, after, script)
    return problems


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
    return kept_run(t, script, kept, losses)


def seen_twice(t, losses, mount):
    """A seen again at B through mount: every file there is kept as an
    alias of its first copy; the true copy in C goes."""
    with mounted(mount, t.path('B')):
        if mount[1] == '-t' and os.stat(t.path('B/f.dat')).st_dev == os.stat(
                t.path('A/f.dat')).st_dev:
            raise Skipped('the overlay shows the same device: not two mounts')
        script = t.kesp()
        kept = {t.path('B/f.dat'): 'an alias of its first copy',
                t.path('B/g.dat'): 'an alias of its first copy'}
        return kept_run(t, script, kept, losses)


def bind_case(top, progs, losses):
    """One directory walked twice through a bind mount: the same device and
    inode twice."""
    if os.geteuid() != 0:
        raise Skipped('not root: no bind mount')
    t = Tree(progs, top, {'A/f.dat': ONE, 'A/g.dat': TWO, 'C/f.dat': ONE})
    os.mkdir(t.path('B'))
    return seen_twice(t, losses, ['mount', '--bind', t.path('A'), t.path('B')])


def twomounts_case(top, progs, losses):
    """One directory seen through a second mount of another device, as two
    mounts of one share show it: an overlay of A at B gives each file
    another device but its own inode and change time."""
    if os.geteuid() != 0:
        raise Skipped('not root: no overlay mount')
    t = Tree(progs, top, {'A/f.dat': ONE, 'A/g.dat': TWO, 'C/f.dat': ONE})
    for d in ('up', 'work'):
        os.mkdir(os.path.join(top, d))
    os.mkdir(t.path('B'))
    opts = 'lowerdir=%s,upperdir=%s,workdir=%s' % (
        t.path('A'), os.path.join(top, 'up'), os.path.join(top, 'work'))
    return seen_twice(t, losses, ['mount', '-t', 'overlay', 'overlay', '-o', opts, t.path('B')])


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


def aliases(tally, progs, losses):
    each_case(tally, 'one file, two names: a hard link of its first copy, two later copies '
              'one file', same_file_case, progs, losses)
    each_case(tally, 'one directory walked twice through a bind mount', bind_case, progs, losses)
    each_case(tally, 'one directory through two mounts of other devices', twomounts_case,
              progs, losses)
    each_case(tally, 'a later copy unreadable to its user', unreadable_case, progs, losses)
