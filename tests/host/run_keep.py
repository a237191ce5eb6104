"""Groups split by their bytes, and kept folders (-k): the album tree
(covers of one name, size and time but other bytes, each with a true copy
in a backup) and a tree of kept folders, for each action; the record the
same as kespchk's, read back by kespchk and by kesprun; a kept folder
reached through a bind mount or a symbolic link, and one swapped in or
moved under mid-run through kesprun-hook."""

import os
import subprocess

from hostlib import Skipped, diff
from runlib import (FULL, ONE, TWO, Tree, body, content, each_case, files_after, flip, host,
                    line_of, loop_fs, mounted, private_names, read, run, shares, snap_diff,
                    split_line)
from run_actions import read_back
from run_races import hook_env, hook_ran

COVERS = [content(20 + i, 3000) for i in range(3)]
# A4's cover has no copy: alone in its class, it stays, its line kept.
ALBUM = dict({'A%d/folder.jpg' % (i + 1): c for i, c in enumerate(COVERS)},
             **{'B/A%d/folder.jpg' % (i + 1): c for i, c in enumerate(COVERS)},
             **{'A4/folder.jpg': flip(COVERS[0], 7)})
ALBUM_WALK = ['A1', 'A2', 'A3', 'A4', 'B']  # each A's cover the first of its class

# Past an inline extent, so that --clone shares blocks on btrfs.
X1, X2, X3, D1 = content(30, 5000), content(31, 6000), content(32, 7000), content(33, 8000)
# first/ holds a group's first copy, keep/ a later copy, two copies of one
# class, and a copy alone in its class.
KEEPS = {
    'first/c.dat': X1, 'out/c.dat': X1,
    'out/a.dat': X2, 'keep/s/a.dat': X2,
    'out/x.dat': X3, 'keep/b1/x.dat': X3, 'keep/b2/x.dat': X3,
    'out/d.dat': D1, 'more/d.dat': D1, 'keep/s/d.dat': flip(D1, 5),
}
KEEPS_WALK = ['first', 'out', 'more', 'keep/b1', 'keep/b2', 'keep/s']


def acted_of(record, before):
    """Each "    del " line of the record with the copy it went against, by
    the reading rule: the nearest "rem del " line above of its name whose
    file had its bytes. Problems for a line with none."""
    lines = body(record)
    acted, problems = [], []
    for i, l in enumerate(lines):
        kind, w, _ = split_line(l)
        if kind != 'later':
            continue
        p = host(w)
        f = next((host(split_line(lines[j])[1]) for j in range(i - 1, -1, -1)
                  if split_line(lines[j])[0] == 'first'
                  and os.path.basename(host(split_line(lines[j])[1])) == os.path.basename(p)
                  and before.get(host(split_line(lines[j])[1]))
                  and before[host(split_line(lines[j])[1])].data == before[p].data), None)
        if f is None:
            problems.append('%s: no "rem del " line above with its bytes' % p)
        else:
            acted.append((p, f))
    return acted, problems


def kept_lines(record):
    """The record's kept lines: host path -> reason."""
    return {host(w): why[2:-1].decode() for k, w, why in map(split_line, body(record))
            if k == 'kept'}


def keep_args(t, dirs):
    return [a for d in dirs for a in ('--keep', d if os.path.isabs(d) else t.path(d))]


def untouched(t, before, after, dirs, action):
    """Every file under the kept folders as it was: with --link a copy that
    stays gains links, and with them a change time."""
    fields = ('kind', 'data', 'ino', 'mtime') if action == 'link' else FULL
    under = lambda p: any(p.startswith(t.path(d) + '/') for d in dirs)
    return ['kept folder: ' + x for x in snap_diff(
        {p: e for p, e in before.items() if under(p)},
        {p: e for p, e in after.items() if under(p)}, fields)]


def tree_case(top, progs, losses, action, layout, walk, kept, goes, reasons, fs=None):
    """One tree, one action: walk and kept relative to the tree."""
    t = Tree(progs, top, layout, tree=os.path.join(fs, 'tree') if fs else None)
    return run_tree(t, progs, losses, action, walk, kept, kept, goes, reasons)


def run_tree(t, progs, losses, action, walk, keep, kept, goes, reasons):
    """kesp on walk, then kesprun --keep each of keep: -n gives kespchk's
    record and changes nothing, the real run gives the same record, the
    copies in goes (and only those) are acted on, each against the copy its
    line's reading finds, the files under kept (folders, or paths that
    reach them) stay as they were, the other lines kept are reasons, and
    the record read back by kespchk and by kesprun keeps its classes."""
    top = t.top
    args = {'delete': [], 'link': ['-l'], 'clone': ['-c'],
            'move': ['-m', os.path.join(top, 'moved')]}[action]
    if action == 'move':
        os.mkdir(os.path.join(top, 'moved'))
        t.roots.append(os.path.join(top, 'moved'))
    script = t.kesp(*[t.path(d) for d in walk])
    before = t.snap()
    ka = keep_args(t, keep)
    _, chk_out, _ = run([progs.chk] + ka + [t.script_path])
    dry = t.kesprun('-n', *(args + ka))
    problems = [x for x in [diff('-n against kespchk', chk_out, dry[1])] if x]
    problems += ['-n changed: ' + x for x in snap_diff(before, t.snap(), FULL, dirs=True)]
    # Read back before the run: the record's classes are the script's.
    again = os.path.join(top, 'AGAIN.BAT')
    with open(again, 'wb') as f:
        f.write(dry[1])
    for prog, argv in (('kespchk', [progs.chk] + ka), ('kesprun -n', [progs.run, '-n'] + args + ka)):
        x = diff('%s on the record' % prog, dry[1], run(argv + [again])[1])
        problems += [x] if x else []
    got = t.kesprun(*(args + ka))
    after = t.snap()
    x = diff('the run against -n', dry[1], got[1])
    problems += [x] if x else []
    if got[0] != (0 if not reasons else 1):
        problems.append('status %d, %r' % (got[0], got[2]))
    acted, more = acted_of(got[1], before)
    problems += more
    if sorted(p for p, _ in acted) != sorted(t.path(r) for r in goes):
        problems.append('acted on %s, expected %s' % (
            sorted(os.path.relpath(p, t.tree) for p, _ in acted), sorted(goes)))
    kept_now = {os.path.relpath(p, t.tree): why for p, why in kept_lines(got[1]).items()}
    if kept_now != reasons:
        problems.append('kept %r, expected %r' % (kept_now, reasons))
    problems += snap_diff(files_after(before, acted, action, os.path.join(top, 'moved')), after)
    problems += untouched(t, before, after, kept, action)
    if action == 'clone':
        problems += ['%s does not share the extents of %s' % (p, f)
                     for p, f in acted if not shares(p, f)]
    problems += ['left: %s' % p for p in private_names(after)]
    problems += losses.count(before, after, script)
    return problems + read_back(t, progs, losses, action, args, got[1])


def trees(tally, progs, losses):
    """The album tree, kept and not, and the tree of kept folders, for
    each action; --clone on btrfs."""
    album_kept = {'A4/folder.jpg': 'the bytes differ at offset 7'}
    rows = [
        ('the album tree', ALBUM, ALBUM_WALK, [], ['B/A1/folder.jpg', 'B/A2/folder.jpg',
                                                    'B/A3/folder.jpg'], album_kept),
        ('the album tree, its backup kept', ALBUM, ALBUM_WALK, ['B'],
         ['A1/folder.jpg', 'A2/folder.jpg', 'A3/folder.jpg'], album_kept),
        ('kept folders', KEEPS, KEEPS_WALK, ['first', 'keep'],
         ['out/c.dat', 'out/a.dat', 'out/x.dat', 'more/d.dat'],
         {'keep/b2/x.dat': 'under a kept folder', 'keep/s/d.dat': 'the bytes differ at offset 5'}),
    ]
    for label, layout, walk, kept, goes, reasons in rows:
        for action in ('delete', 'link', 'move'):
            each_case(tally, 'classes: %s, %s' % (label, action), tree_case, progs, losses,
                      action, layout, walk, kept, goes, reasons)

        def cloned(top, layout=layout, walk=walk, kept=kept, goes=goes, reasons=reasons):
            with loop_fs(top, 'btrfs') as mnt:
                return tree_case(top, progs, losses, 'clone', layout, walk, kept, goes,
                                 reasons, fs=mnt)
        each_case(tally, 'classes: %s, clone on btrfs' % label, cloned)


# -------------------------------------------------------- reached otherwise

REACHED = {'out/k.dat': ONE, 'out/m.dat': TWO, 'keep/k.dat': ONE, 'keep/s/m.dat': TWO}


def reached_case(top, progs, losses, how):
    """The kept folder given through a symbolic link to it, or the script's
    paths reaching it through a bind mount: its copies, met after the
    others, stay, untouched to their change times, and the others go."""
    t = Tree(progs, top, REACHED)
    goes = ['out/k.dat', 'out/m.dat']
    if how == 'link':
        os.symlink(t.path('keep'), t.path('link'))
        return run_tree(t, progs, losses, 'delete', ['out', 'keep'], ['link'], ['keep'], goes, {})
    if os.geteuid() != 0:
        raise Skipped('not root: no bind mount')
    os.mkdir(t.path('bind'))
    with mounted(['mount', '--bind', t.path('keep'), t.path('bind')], t.path('bind')):
        return run_tree(t, progs, losses, 'delete', ['out', 'bind'], ['keep'], ['keep', 'bind'],
                        goes, {})


# ------------------------------------------------------------------ mid-run

def swapped_case(top, progs, losses, how):
    """The kept folder put at a path outside it after the script was read,
    before its group is proved (by a rename of the folder, or a bind mount
    of it over that path): the line that named an outside copy names the
    kept folder's, which stays, untouched, and the group's first copy goes
    against it."""
    if how == 'bind' and os.geteuid() != 0:
        raise Skipped('not root: no bind mount')
    t = Tree(progs, top, {'g1/g.dat': ONE, 'g2/g.dat': ONE, 'a/x.dat': TWO, 's/x.dat': TWO,
                          'keep/x.dat': TWO})
    script = t.kesp(*[t.path(d) for d in ('g1', 'g2', 'a', 's')])
    at = 'opened %d' % line_of(script, t.path('g2/g.dat'))
    if how == 'rename':
        ops = [['aside', t.path('s'), t.path('s.old')], ['aside', t.path('keep'), t.path('s')]]
        renamed = [(t.path('s'), t.path('s.old')), (t.path('keep'), t.path('s'))]
    else:
        ops = [['bind', t.path('keep'), t.path('s')]]
        renamed = []
    env, paths = hook_env(top, at, ops)
    before = t.snap()
    try:
        p = subprocess.run([progs.hook, '--keep', t.path('keep'), t.script_path],
                           stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=60)
        after = t.snap()
    finally:
        if how == 'bind':
            subprocess.run(['umount', t.path('s')], capture_output=True)
    problems = hook_ran(paths, at)
    lines = [l for l in body(p.stdout) if l.endswith(b'x.dat')]
    want = [b'rem del ' + t.written('s/x.dat'), b'    del ' + t.written('a/x.dat')]
    if lines != want:
        problems.append('the lines of x.dat: %r, expected %r (status %d, %r)'
                        % (lines, want, p.returncode, p.stderr[-200:]))
    kept = before[t.path('keep/x.dat')]
    now = after.get(t.path('s/x.dat')) if how == 'rename' else after.get(t.path('keep/x.dat'))
    if not now or any(getattr(now, f) != getattr(kept, f) for f in FULL):
        problems.append('the kept folder\'s x.dat touched: %r' % (now,))
    if t.path('a/x.dat') in after:
        problems.append('a/x.dat not deleted')
    outside = after.get(t.path('s.old/x.dat') if how == 'rename' else t.path('s/x.dat'))
    if how == 'rename' and (not outside or outside.data != TWO):
        problems.append('the outside s/x.dat not there with its bytes')
    problems += ['left: %s' % x for x in private_names(after)]
    return problems + losses.count(before, after, script, renamed)


def moved_case(top, progs, losses, action, step):
    """The later copy's directory moved under the kept folder at a step of
    its proof or act: at the proof, it is a kept folder's copy that stays
    and its first copy goes against it; after, the act finds it there and
    it is kept (under a kept folder), its inode, bytes and time as they
    were."""
    t = Tree(progs, top, {'a/x.dat': TWO, 's/x.dat': TWO, 'keep/k.dat': ONE})
    args = {'delete': [], 'link': ['-l'], 'move': ['-m', os.path.join(top, 'moved')]}[action]
    if action == 'move':
        os.mkdir(os.path.join(top, 'moved'))
        t.roots.append(os.path.join(top, 'moved'))
    script = t.kesp(t.path('a'), t.path('s'))
    at = '%s %d' % (step, line_of(script, t.path('s/x.dat')))
    env, paths = hook_env(top, at, [['aside', t.path('s'), t.path('keep/s')]])
    before = t.snap()
    p = subprocess.run([progs.hook, '--keep', t.path('keep')] + args + [t.script_path],
                       stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=60)
    after = t.snap()
    problems = hook_ran(paths, at)
    lines = body(p.stdout) if b'\nrem File(s)' in p.stdout else []
    if step == 'opened':
        want = [b'rem del ' + t.written('s/x.dat'), b'    del ' + t.written('a/x.dat')]
    else:
        want = [b'rem del ' + t.written('a/x.dat'),
                b'rem kept ' + t.written('s/x.dat') + b' (under a kept folder)']
    if lines != want:
        problems.append('record %r, expected %r (status %d, %r)'
                        % (lines, want, p.returncode, p.stderr[-200:]))
    was, now = before[t.path('s/x.dat')], after.get(t.path('keep/s/x.dat'))
    fields = FULL if step == 'opened' else ('kind', 'data', 'ino', 'mtime', 'nlink')
    if not now or any(getattr(now, f) != getattr(was, f) for f in fields):
        problems.append('keep/s/x.dat touched: %r' % (now,))
    problems += ['left: %s' % x for x in private_names(after)]
    return problems + losses.count(before, after, script, [(t.path('s'), t.path('keep/s'))])


def killed_first_case(top, progs, losses):
    """A first copy that goes against a kept folder's copy, its run killed
    outright between its rename and its removal: the next run puts it
    back under its name, says so, and deletes it; the kept copy untouched
    throughout."""
    t = Tree(progs, top, {'out/k.dat': ONE, 'keep/k.dat': ONE})
    script = t.kesp(t.path('out'), t.path('keep'))
    first = t.path('out/k.dat')
    at = 'renamed %d' % (body(script).index(b'rem del ' + t.written('out/k.dat')) + 1)
    env, paths = hook_env(top, at, [['kill', 9, 1]])
    before = t.snap()
    keep = ['--keep', t.path('keep')]
    p = subprocess.run([progs.hook] + keep + [t.script_path], stdin=subprocess.DEVNULL,
                       capture_output=True, env=env, timeout=60)
    problems = hook_ran(paths, at)
    privates = private_names(t.snap())
    if p.returncode != -9 or len(privates) != 1 or os.path.dirname(privates[0]) != t.path('out'):
        return problems + ['status %d, private names %r' % (p.returncode, privates)]
    status, out, err = t.kesprun(*keep)
    after = t.snap()
    want = (b'kesprun: %s: put back from %s, left by a stopped run.\n'
            % (t.written('out/k.dat'), os.fsencode(os.path.basename(privates[0]))))
    if status != 0 or not err.startswith(want) or first in after:
        problems.append('the run after: status %d, %r, out/k.dat %s' % (
            status, err, 'there' if first in after else 'gone'))
    problems += untouched(t, before, after, ['keep'], 'delete')
    problems += ['left: %s' % x for x in private_names(after)]
    return problems + losses.count(before, after, script)


def kept_aliases(tally, progs, losses):
    for how in ('link', 'bind'):
        each_case(tally, 'kept folder: reached through a %s' % (
            'symbolic link given for it' if how == 'link' else 'bind mount of it'),
            reached_case, progs, losses, how)
    for how in ('rename', 'bind'):
        each_case(tally, 'kept folder: %s a path outside it mid-run' % (
            'renamed to' if how == 'rename' else 'bind-mounted over'),
            swapped_case, progs, losses, how)
    for action, step in (('delete', 'opened'), ('delete', 'proved'), ('delete', 'renamed'),
                         ('link', 'renamed'), ('move', 'renamed')):
        each_case(tally, 'kept folder: the later copy\'s directory moved under it at %s, %s'
                  % (step, action), moved_case, progs, losses, action, step)
    each_case(tally, 'kept folder: a first copy that goes, killed under its private name, '
              'put back by the next run', killed_first_case, progs, losses)
