"""kesprun's actions: each on ext4 and tmpfs with -n before it, across
file systems, --clone on btrfs and XFS loop images, and its output read
back by kespchk and by kesprun."""

import os
import resource
import subprocess
import shutil
import tempfile

from hostlib import MTIME, diff, remove_tree, summary
from runlib import (FULL, MIXED, MIXED_KEPT, TRUE, Tree, absolute, body, content, each_case,
                    expect, files_after, flip, fs_of, later_paths, loop_fs, private_names,
                    host, record_problems, run, shares, shm_tempdir, snap_diff, split_line,
                    write)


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

def action_case(top, progs, losses, action, args, layout, kept_rel, every_true=None,
                elsewhere=None, movedir=None):
    """One action on a tree: first with -n (nothing may change, and the
    record is the real run's), then for real (the files as the action
    leaves them), then its output read back by kespchk and by kesprun.
    elsewhere: a directory on another file system, where the later copies
    in B and C are moved before kesp walks both."""
    t = Tree(progs, top, layout)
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
    problems = check_shape(script) if 'D/n.dat' in layout else []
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
        # Deleted or moved: gone. Linked: the same file as the nearest line
        # above that names it, its first copy's.
        lines, ids = body(out), []
        for l in lines:
            k, w, _ = split_line(l)
            st = os.stat(host(w)) if k in ('first', 'later') and os.path.exists(host(w)) else None
            ids.append((st.st_dev, st.st_ino) if st else None)

        def why(i):
            if action != 'link':
                return b'gone'
            j = max(j for j in range(i) if ids[j] == ids[i])
            return b'the same file as line %d' % (j + 1)
        want_chk = b''.join((b'rem kept ' + split_line(l)[1] + b' (' + why(i) + b')'
                             if split_line(l)[0] == 'later' else l) + b'\n'
                            for i, l in enumerate(lines)) + summary(0, 0, 0, 0)
    x = diff('kespchk on the output: stdout', want_chk, chk_out)
    problems += [x] if x else []
    what = b'named twice' if action == 'link' else b'gone'
    want_err = (b'kespchk: %d of %d later copies kept: %d %s.\n' % (dels, dels, dels, what)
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
        for label, action, args, layout, kept, every in (
                ('delete', 'delete', [], MIXED, MIXED_KEPT, None),
                ('--link' if shm else '-l', 'link', ['--link' if shm else '-l'], MIXED,
                 MIXED_KEPT, None),
                ('--move DIR' if shm else '-m DIR', 'move',
                 ['--move' if shm else '-m', 'DIR'], MIXED, MIXED_KEPT, None),
                ('-c' if shm else '--clone', 'clone', ['-c' if shm else '--clone'], TRUE, {},
                 'not supported by the file system')):
            each_case(tally, 'actions: %s on %s' % (label, fs), action_case, progs, losses,
                      action, args, layout, kept, every, shm=shm)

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


def fdlimit_case(top, progs, losses, limit):
    """Under a small open-file limit, later copies in three trees, each
    group's copies hundreds of lines apart: every one is still proved and
    deleted, none kept for want of a descriptor."""
    layout = {}
    for i in range(120):
        data = b'%d\n' % i
        for d in ('A', 'B', 'C', 'D'):
            layout['%s/f%03d' % (d, i)] = data
    t = Tree(progs, top, layout)
    script = t.kesp()
    before = t.snap()

    want = expect(script, {}, before)

    def lower():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    p = subprocess.run([progs.run, t.script_path], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=lower,
                       timeout=120, env=dict(os.environ, TZ='UTC'))
    after = t.snap()
    problems = record_problems(want, (p.returncode, p.stdout, p.stderr))
    if len(want.acted) != 360:
        problems.append('the tree gave %d later copies, not 360' % len(want.acted))
    problems += snap_diff(files_after(before, want.acted, 'delete'), after)
    problems += losses.count(before, after, script)
    return problems


def limits(tally, progs, losses):
    for limit in (24, 64):
        each_case(tally, 'actions: delete under an open-file limit of %d' % limit, fdlimit_case,
                  progs, losses, limit)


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
