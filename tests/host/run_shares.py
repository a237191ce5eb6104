"""kesprun on shares and FUSE file systems: each action through one sshfs
mount, and one folder seen twice, through two sshfs mounts, a folder and
its sshfs or bindfs mount, and the case-folding file system under two
spellings. The files are checked in the real folder behind the mount, not
through the mount's own inode numbers and caches."""

import contextlib
import os
import time

from runlib import (MIXED, MIXED_KEPT, ONE, OFF, TWO, Tree, absolute, each_case, expect,
                    files_after, host, later_paths, make_tree, private_names, record_problems,
                    snap_diff, snapshot, split_line)
from shares import bindfs, casefold, sshd, sshfs


def seen_as(real, seen):
    """A snapshot of the files under real, each named as under seen. A
    FUSE file system keeps a file removed while open under a hidden name
    until its last close reaches it, a moment after the program ends:
    waited for first."""
    for _ in range(100):
        if not any(n.startswith('.fuse_hidden') for _, _, names in os.walk(real)
                   for n in names):
            break
        time.sleep(0.05)
    return {seen + p[len(real):]: e for p, e in snapshot(real).items()}


def kept_reasons(out):
    """host path -> reason of each line the record keeps."""
    reasons = {}
    for l in out.split(b'\n'):
        if l.startswith(b'rem kept '):
            _, w, rest = split_line(l)
            reasons[host(w)] = rest.decode(errors='replace').strip()[1:-1]
    return reasons


def link_refused(d):
    """Why d cannot hold a hard link, or None when it can."""
    a, b = os.path.join(d, 'link-probe'), os.path.join(d, 'link-probe.2')
    open(a, 'w').close()
    try:
        os.link(a, b)
        os.unlink(b)
        return None
    except OSError as e:
        return e.strerror
    finally:
        os.unlink(a)


@contextlib.contextmanager
def served(top, real, *mnts):
    """real mounted at each of mnts by sshfs over an sshd of the case's own."""
    with sshd(top) as server, contextlib.ExitStack() as stack:
        yield [stack.enter_context(sshfs(server, real, m)) for m in mnts]


def act_through(t, losses, real, seen, action, args, movedir=None):
    """kesprun's action on the tree as seen through a mount: the false
    copies kept, every true later copy acted on, as the real folder shows."""
    script = t.kesp()
    kept = absolute(t, MIXED_KEPT)
    refused = link_refused(seen) if action == 'link' else None
    before = seen_as(real, seen)
    got = t.kesprun(*args)
    after = seen_as(real, seen)
    if refused:
        # Nothing can be linked: each line kept, for what kesprun says.
        reasons = kept_reasons(got[1])
        print('  the share refuses links (%s); kesprun keeps the lines as: %s'
              % (refused, '; '.join(sorted(set(reasons.values())))))
        kept.update({p: reasons.get(p, 'kept') for p in later_paths(script) if p not in kept})
    want = expect(script, kept, before, action)
    problems = record_problems(want, got)
    problems += snap_diff(files_after(before, want.acted, action, movedir), after)
    problems += ['left: %s' % p for p in private_names(after)]
    problems += losses.count(before, after, script)
    return problems


def sshfs_case(top, progs, losses, action, args):
    real = os.path.join(top, 'srv')
    make_tree(os.path.join(real, 'tree'), MIXED)
    os.mkdir(os.path.join(real, 'moved'))
    with served(top, real, os.path.join(top, 'mnt')) as (mnt,):
        t = Tree(progs, top, tree=os.path.join(mnt, 'tree'))
        movedir = os.path.join(mnt, 'moved')
        return act_through(t, losses, real, mnt, action,
                           [a.replace('DIR', movedir) for a in args], movedir)


def casefold_acts_case(top, progs, losses):
    real = os.path.join(top, 'real')
    make_tree(os.path.join(real, 'tree'), MIXED)
    with casefold(real, os.path.join(top, 'mnt')) as mnt:
        t = Tree(progs, top, tree=os.path.join(mnt, 'tree'))
        return act_through(t, losses, real, mnt, 'delete', [])


# ------------------------------------------------------ one folder, twice

ONCE = {'f.dat': ONE, 'g.dat': TWO, 'x/h.dat': OFF}


def kept_all(t, losses, real, *dirs):
    """kesp over dirs, each the folder real under another name: kesprun
    keeps every later copy (for any reason), changes no file under real
    and leaves no private name there."""
    script = t.kesp(*dirs)
    later = later_paths(script)
    if len(later) != len(ONCE):
        return ['kesp named %d later copies, not %d' % (len(later), len(ONCE))]
    before = snapshot(real)
    got = t.kesprun()
    after = snapshot(real)
    reasons = kept_reasons(got[1])
    problems = ['not kept: %s' % p for p in later if p not in reasons]
    problems += record_problems(expect(script, {p: reasons.get(p, 'kept') for p in later},
                                       before), got)
    problems += snap_diff(before, after)
    problems += ['left: %s' % p for p in private_names(after)]
    problems += losses.count(before, after, script)
    return problems


def two_mounts_case(top, progs, losses):
    real = os.path.join(top, 'srv')
    make_tree(real, ONCE)
    with served(top, real, os.path.join(top, 'm1'), os.path.join(top, 'm2')) as (m1, m2):
        return kept_all(Tree(progs, top, tree=real), losses, real, m1, m2)


@contextlib.contextmanager
def sshfs_mount(top, real, mnt):
    with served(top, real, mnt) as (m,):
        yield m


def bindfs_mount(top, real, mnt):
    return bindfs(real, mnt)


def folder_and_mount_case(top, progs, losses, mount, mount_first):
    real = os.path.join(top, 'srv')
    make_tree(real, ONCE)
    with mount(top, real, os.path.join(top, 'mnt')) as mnt:
        dirs = (mnt, real) if mount_first else (real, mnt)
        return kept_all(Tree(progs, top, tree=real), losses, real, *dirs)


def spellings_case(top, progs, losses):
    real = os.path.join(top, 'real')
    make_tree(os.path.join(real, 'Sub'), ONCE)
    with casefold(real, os.path.join(top, 'mnt')) as mnt:
        return kept_all(Tree(progs, top, tree=real), losses, real,
                        os.path.join(mnt, 'Sub'), os.path.join(mnt, 'SUB'))


def shares(tally, progs, losses):
    for label, action, args in (('delete', 'delete', []), ('-l', 'link', ['-l']),
                                ('-m DIR, DIR on the mount too', 'move', ['-m', 'DIR'])):
        each_case(tally, 'shares: %s on one sshfs mount: true copies acted on, false ones kept'
                  % label, sshfs_case, progs, losses, action, args)
    each_case(tally, 'shares: one folder through two sshfs mounts: every later copy kept',
              two_mounts_case, progs, losses)
    for name, mount in (('sshfs', sshfs_mount), ('bindfs', bindfs_mount)):
        for mount_first in (False, True):
            each_case(tally, 'shares: a folder and its %s mount, %s first: every later copy '
                      'kept' % (name, 'the mount' if mount_first else 'the folder'),
                      folder_and_mount_case, progs, losses, mount, mount_first)
    each_case(tally, 'shares: one folder of the case-folding file system under two '
              'spellings: every later copy kept', spellings_case, progs, losses)
    each_case(tally, 'shares: delete on the case-folding file system: true copies go, false '
              'ones kept', casefold_acts_case, progs, losses)
