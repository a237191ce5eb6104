"""kesprun at its smaller edges: a dry run that foresees a name taken
under --move's folder, the bytes freed when a later copy keeps a link
outside the walk, a clone run twice, the reason for a first copy gone
beside another group of its name, and a script written on DOS."""

import os

from hostlib import summary
from run_changed import kept_run
from runlib import (ONE, TWO, NA, NB, Tree, count_line, each_case, expect, files_after, host,
                    human, later_paths, loop_fs, record_problems, run, snap_diff, write)


def taken_case(top, progs, losses):
    """A name already under --move's folder: -n keeps that line as the real
    run does, with the same words, and the file in the way stays."""
    t = Tree(progs, top, {'A/one.dat': ONE, 'B/one.dat': ONE, 'A/two.dat': TWO, 'B/two.dat': TWO})
    movedir = os.path.join(top, 'moved')
    script = t.kesp()
    in_way = os.path.join(movedir, t.path('B/two.dat')[1:])
    write(in_way, b'in the way')
    t.roots.append(movedir)
    before = t.snap()
    kept = {t.path('B/two.dat'): 'not moved: File exists'}
    problems = []
    for dry in (True, False):
        want = expect(script, kept, before, 'move', dry)
        got = t.kesprun(*(['-n'] if dry else []) + ['-m', movedir])
        problems += ['%s: %s' % ('-n' if dry else 'run', x) for x in record_problems(want, got)]
    after = t.snap()
    problems += snap_diff(files_after(before, want.acted, 'move', movedir), after)
    problems += losses.count(before, after, script)
    return problems


def outside_link_case(top, progs, losses):
    """A later copy whose file keeps another link outside the walk (as in a
    snapshot made with cp -al): deleted, but nothing freed for it."""
    t = Tree(progs, top, {'A/one.dat': ONE, 'B/one.dat': ONE, 'A/two.dat': TWO, 'B/two.dat': TWO})
    os.link(t.path('B/one.dat'), os.path.join(top, 'snapshot-one.dat'))
    script = t.kesp()
    before = t.snap()
    want = expect(script, {}, before)
    freed = len(TWO)  # B/one.dat's blocks stay with its other link
    want = want._replace(err=want.err.replace(b'; ' + human(len(ONE) + len(TWO)).encode(),
                                              b'; ' + human(freed).encode()))
    got = t.kesprun()
    after = t.snap()
    problems = record_problems(want, got)
    problems += snap_diff(files_after(before, want.acted, 'delete'), after)
    problems += losses.count(before, after, script)
    if os.stat(os.path.join(top, 'snapshot-one.dat')).st_nlink != 1:
        problems.append('the snapshot link: not its last link now')
    return problems


def first_gone_case(top, progs, losses):
    """Two groups of one name; the first copy of one is deleted after kesp:
    its later copy is kept because its first copy is missing, not as
    changed."""
    t = Tree(progs, top, {'A/a/n.dat': NA, 'A/b/n.dat': NB, 'B/n.dat': NA, 'C/n.dat': NB})
    script = t.kesp()
    firsts = [host(l.split(b' ', 2)[2]) for l in script.split(b'\n')
              if l.startswith(b'rem del ')]
    gone = [f for f in firsts if os.path.getsize(f) == len(NB)][0]
    os.unlink(gone)
    later = [p for p in later_paths(script) if os.path.getsize(p) == len(NB)][0]
    return kept_run(t, script, {later: 'the first copy is missing'}, losses)


def dos_script_case(top, progs, losses):
    """A script written on DOS, its paths on C: and D:: every line kept
    with the reason, and one word on standard error saying why."""
    script = (b'rem del C:\\PHOTOS\\IMG1.JPG\r\n    del D:\\BACKUP\\IMG1.JPG\r\n'
              b'    del C:\\OLD\\IMG1.JPG\r\n'
              + summary(3, 1, 300, 100).replace(b'\n', b'\r\n'))
    path = os.path.join(top, 'DUPS.BAT')
    write(path, script)
    status, out, err = run([progs.run, path])
    want = (b'rem del C:\\PHOTOS\\IMG1.JPG\n'
            b'rem kept D:\\BACKUP\\IMG1.JPG (on a drive this system does not have)\n'
            b'rem kept C:\\OLD\\IMG1.JPG (on a drive this system does not have)\n'
            + summary(0, 0, 0, 0))
    problems = [] if out == want else ['stdout %r' % out]
    lines = err.decode().splitlines()
    if status != 1 or len(lines) != 2 or 'drives this system does not have (D: the first)' \
            not in lines[0] or lines[1] != count_line('delete', False, 0, 2, 0).decode().strip():
        problems.append('status %d, stderr %r' % (status, err))
    return problems


def reclone_case(top, progs, losses):
    """--clone run twice on btrfs: the second run shares the same copies
    again and counts nothing shared, since nothing new was; empty files
    are cloned where the file system can."""
    with loop_fs(top, 'btrfs') as mnt:
        big = os.urandom(3 << 16)
        t = Tree(progs, top, {'A/big.dat': big, 'B/big.dat': big, 'A/e.dat': b'', 'B/e.dat': b''},
                 os.path.join(mnt, 'tree'))
        os.sync()
        script = t.kesp()
        before = t.snap()
        problems = []
        for n, nbytes in ((1, len(big)), (2, 0)):
            want = expect(script, {}, before, 'clone')
            want = want._replace(err=count_line('clone', False, 2, 2, nbytes))
            problems += ['run %d: %s' % (n, x) for x in record_problems(want, t.kesprun('-c'))]
        problems += losses.count(before, t.snap(), script)
        return problems


def edges(tally, progs, losses):
    each_case(tally, 'edges: -n -m DIR foresees a name taken under DIR', taken_case, progs,
              losses)
    each_case(tally, 'edges: a later copy with a link outside the walk frees nothing',
              outside_link_case, progs, losses)
    each_case(tally, 'edges: a first copy gone beside another group of its name',
              first_gone_case, progs, losses)
    each_case(tally, 'edges: a script written on DOS', dos_script_case, progs, losses)
    each_case(tally, 'edges: --clone twice on btrfs, empty files too', reclone_case, progs,
              losses)
