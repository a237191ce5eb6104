"""Races driven at each step of a proof or an action through
kesprun-hook, and kesprun stopped by a signal at each step; with the hook
that kesprun-hook runs (run_test.py --hook)."""

import json
import os
import re
import signal
import subprocess

from hostlib import MTIME, diff
from runlib import (ENV, FALSE, OFF, ONE, TWO, Tree, append, body, each_case, expect, flip,
                    host, later_paths, line_of, private_names, read, record_problems, rewrite,
                    split_line, write, write_hook)

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'run_test.py')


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
        elif op == 'rewrite-file':  # the file itself, under whatever name it has now
            d, ino, at = args
            names = [n for n in os.listdir(d) if os.lstat(os.path.join(d, n)).st_ino == ino]
            if len(names) != 1:
                raise SystemExit('no one name of inode %d in %s: %r' % (ino, d, names))
            rewrite(os.path.join(d, names[0]), at)
        elif op == 'append':
            append(*args)
        elif op == 'touch':
            os.utime(args[0], (MTIME + 3600, MTIME + 3600))
        elif op == 'aside':
            os.rename(*args)
        elif op == 'bind':        # a directory bind-mounted over another
            subprocess.run(['mount', '--bind'] + args, check=True)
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
    paths = write_hook(top, DRIVER, at, json.dumps({'log': os.path.join(top, 'hook.log'),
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
         {'replaced before it could go': replaced, 'changed since it was proved': replaced}),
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
    rewrites(tally, progs)
    for label, step, ops_of, outcomes in rows:
        # Where the case itself changes the first copy, its outcome checks it.
        first_stays = not label.startswith('the first copy')
        each_case(tally, 'race: %s, at %s' % (label, step), hook_case, progs, losses,
                  'delete', step, ops_of, outcomes, first_stays)


def acting_tree(progs, top, layout, action, long=False):
    """A case's tree and the options of its action (long or short); the
    --move folder, top/moved, made and snapshotted with the tree."""
    t = Tree(progs, top, layout)
    movedir = os.path.join(top, 'moved')
    args = {'delete': [], 'link': ['--link' if long else '-l'],
            'move': ['--move' if long else '-m', movedir]}[action]
    if action == 'move':
        os.mkdir(movedir)
        t.roots.append(movedir)
    return t, args


# The steps after which only the act itself is left: a write there cannot
# be seen before the act.
LAST_INSTANT = {('delete', 'checked'), ('link', 'checked')}


def rewrite_case(top, progs, losses, action, who, step, instants):
    """The first or the later copy (D1/f.dat, D2/f.dat) rewritten in place
    at one step of D2/f.dat's act: other bytes, its size and last-write
    time put back. Both the old bytes and the new are still somewhere
    afterwards (in the tree, or the --move folder), and the record says
    what the files show; at the last instant before the act, where no
    check can come between, what happened is reported, not judged."""
    t, args = acting_tree(progs, top, HOOKED, action)
    script = t.kesp()
    later, first = t.path('D2/f.dat'), t.path('D1/f.dat')
    target = first if who == 'first' else later
    at = '%s %d' % (step, line_of(script, later))
    env, paths = hook_env(top, at, [['rewrite-file', os.path.dirname(target),
                                     os.stat(target).st_ino, 77]])
    before = t.snap()
    old = before[target].data
    new = rewrite_bytes(old, 77)
    p = subprocess.Popen([progs.hook] + args + [t.script_path], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out, err = p.communicate(timeout=60)
    after = t.snap()
    problems = hook_ran(paths, at, p.pid)
    held = {e.data for e in after.values() if e.kind == 'file'}
    lost = [name for name, data in (('the old bytes', old), ('the new bytes', new))
            if data not in held]
    mine = [l for l in body(out) if host(split_line(l)[1]) == later] \
        if b'\nrem File(s)' in out else []
    if len(mine) != 1:
        return problems + ['no record of D2/f.dat: status %r, %r' % (p.returncode, err[-300:])]
    acted = mine[0].startswith(b'    del ')
    if acted != (later not in after or after[later].ino == after[first].ino) \
            or p.returncode != (0 if acted else 1):
        problems.append('the record says %r, status %d, but D2/f.dat is %s'
                        % (mine[0][-60:], p.returncode, 'gone or linked' if later not in after
                           else 'there'))
    problems += ['left: %s' % x for x in private_names(after)]
    if (action, step) in LAST_INSTANT:
        instants.append('%s, the %s copy rewritten at %s: %s' % (
            action, who, step, 'lost %s' % ' and '.join(lost) if lost else 'nothing lost'))
    else:
        problems += ['%s lost' % x for x in lost]
    return problems


def rewrites(tally, progs):
    """Each copy rewritten in place at each step, for each act that
    removes or replaces a file."""
    instants = []
    for action in ('delete', 'link', 'move'):
        for who in ('first', 'later'):
            for step in STEPS:
                each_case(tally, 'race: %s, the %s copy rewritten in place, its time put back, '
                          'at %s' % (action, who, step), rewrite_case, progs, None, action, who,
                          step, instants)
    for line in instants:
        print('last instant (reported, not judged): ' + line)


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
    t, args = acting_tree(progs, top, STOPPED, action, long=True)
    movedir = os.path.join(top, 'moved')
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
