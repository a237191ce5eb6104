#!/usr/bin/env python3
"""What kespchk does on the host beyond the golden cases: every path kesp
can write is read back to the same file, sizes past 4 GiB, one file under
two names, and the progress line on a terminal.

    python3 tests/host/chk_test.py build/kesp build/kespchk
"""

import os
import pty
import re
import resource
import select
import subprocess
import sys

from hostlib import (MTIME, Skipped, Tally, diff, dos, mkfile, plain_tempdir,
                     remove_tree, summary)
from behaviour_test import QUOTING

TIMEOUT = 120


def run(argv, cwd=None, stderr=subprocess.PIPE):
    p = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=stderr, timeout=TIMEOUT,
                       env=dict(os.environ, TZ='UTC'))
    return p.returncode, p.stdout, p.stderr


def write(path, data, mtime=MTIME):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)
    os.utime(path, (mtime, mtime))


def flip_last(path, bit=1):
    """The last byte changed, the modification time kept."""
    st = os.stat(path)
    with open(path, 'r+b') as f:
        f.seek(-1, 2)
        b = f.read(1)
        f.seek(-1, 2)
        f.write(bytes([b[0] ^ bit]))
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def kept(script, why):
    """The script with every later copy's line a "rem kept" line, its
    reason why(line number from 1) after its path, and the summary of a
    script that deletes nothing."""
    lines = script.split(b'\n')
    body = [b'rem kept ' + l[8:] + b' (' + why(i + 1) + b')' if l.startswith(b'    del ') else l
            for i, l in enumerate(lines[:-6])]
    return b'\n'.join(body) + b'\n' + summary(0, 0, 0, 0)


# Names whose paths kesp quotes, doubles '%' in, or writes at full length,
# and bytes beyond ASCII; each in a directory whose name needs the same.
NAMES = [n for n, _ in QUOTING] + [
    '100%', '50% off', '%' * 255, 'L' * 251 + '.TXT', '%PATH%', 'a%%b',
    'caf\u00e9.txt', '\u65e5\u672c.txt', 'x\u00a0y', 'e\u0301',
    # UTF-8 ending a character in a byte Shift-JIS would take for a lead
    # byte (D0 91, E3 81 82), before a '%', a separator or the line's end
    '\u0411%.txt', '\u0411', 'x\u3042']
DIRS = ['plain', 'with space', 'x(1)', '%d%', 'caf\u00e9', '\u0411']


def round_trip(top, kesp, chk):
    """kesp's script, checked while every later copy is a true one: kept as
    it is, status 0. With the last byte of each later copy changed, every
    later copy's line becomes "rem kept" with its path as written."""
    problems = []
    for i, name in enumerate(NAMES):
        d = DIRS[i % len(DIRS)]
        data = bytes([i]) * (i * 37 % 300 + 1)
        write(os.path.join(top, 'A', d, name), data)
        write(os.path.join(top, 'B', d, name), data)
        write(os.path.join(top, 'C ;', d, name), data)
    status, script, err = run([kesp, top])
    if status != 0 or script.count(b'\n    del ') != 2 * len(NAMES):
        return ['kesp: status %d, %d later copies: %r' % (
            status, script.count(b'\n    del '), err)]
    path = os.path.join(top, 'DUPS.BAT')
    write(path, script)
    status, out, err = run([chk, path])
    problems += [x for x in (diff('true copies: stdout', script, out),
                             diff('true copies: stderr', b'', err)) if x]
    if status != 0:
        problems.append('true copies: status %d' % status)

    # B's and C's copies changed each its own way: no two alike.
    for i, name in enumerate(NAMES):
        for bit, other in ((1, 'B'), (2, 'C ;')):
            flip_last(os.path.join(top, other, DIRS[i % len(DIRS)], name), bit)
    status, out, err = run([chk, path])
    n = 2 * len(NAMES)
    # Each differs in its last byte: the offset is its size less one.
    sizes = {}
    for l in script.split(b'\n'):
        if l.startswith(b'    del '):
            p = l[8:].strip(b'"').replace(b'%%', b'%')
            sizes[l] = os.path.getsize(os.fsdecode(b'/' + p[3:].replace(b'\\', b'/')))
    lines = script.split(b'\n')
    problems += [x for x in (
        diff('false copies: stdout',
             kept(script, lambda k: b'the bytes differ at offset %d' % (sizes[lines[k - 1]] - 1)),
             out),
        diff('false copies: stderr',
             b'kespchk: %d of %d later copies kept: %d with other bytes.\n' % (n, n, n),
             err)) if x]
    if status != 1:
        problems.append('false copies: status %d' % status)
    return problems


BIG = 4 * 2 ** 30 + 1


def sparse(path, last):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.truncate(BIG - 1)
        f.seek(BIG - 1)
        f.write(last)
    os.utime(path, (MTIME, MTIME))


def big_tree(top):
    for d in ('A', 'B'):
        sparse(os.path.join(top, d, 'SAME'), b'x')
    sparse(os.path.join(top, 'A', 'LAST'), b'x')
    sparse(os.path.join(top, 'B', 'LAST'), b'y')


def four_gib(top, kesp, chk):
    """Files of 4 GiB + 1 byte, sparse: one pair equal, one whose last byte
    differs. The sizes and the summary are 64-bit."""
    big_tree(top)
    status, script, err = run([kesp, top])
    path = os.path.join(top, 'DUPS.BAT')
    write(path, script)
    status, out, err = run([chk, path])
    a, b = os.path.join(top, 'A'), os.path.join(top, 'B')
    want = (b'rem del ' + dos(a) + b'\\LAST\n'
            b'rem kept ' + dos(b) + b'\\LAST (the bytes differ at offset %d)\n' % (BIG - 1) +
            b'rem del ' + dos(a) + b'\\SAME\n'
            b'    del ' + dos(b) + b'\\SAME\n' + summary(2, 1, 2 * BIG, BIG))
    problems = [x for x in (
        diff('stdout', want, out),
        diff('stderr', b'kespchk: 1 of 2 later copies kept: 1 with other bytes.\n',
             err)) if x]
    if status != 1:
        problems.append('status %d' % status)
    return problems


def same_file(top, kesp, chk):
    """A later copy that is its first copy under another name (a hard link)
    is kept: deleting it frees nothing. A script that names one path as
    both is kept too."""
    f = os.path.join(top, 'A', 'F.TXT')
    write(f, b'data')
    os.makedirs(os.path.join(top, 'B'))
    os.link(f, os.path.join(top, 'B', 'F.TXT'))
    status, script, err = run([kesp, top])
    path = os.path.join(top, 'DUPS.BAT')
    write(path, script)
    status, out, err = run([chk, path])
    problems = [x for x in (diff('link: stdout', kept(script, lambda k: b'the same file as line 1'),
                                 out),) if x]
    if status != 1:
        problems.append('link: status %d' % status)
    twice = (b'rem del ' + dos(f) + b'\n    del ' + dos(f) + b'\n'
             + summary(2, 1, 4, 0))
    write(path, twice)
    status, out, err = run([chk, path])
    problems += [x for x in (diff('one path twice: stdout',
                                  kept(twice, lambda k: b'the same file as line 1'), out),) if x]
    if status != 1:
        problems.append('one path twice: status %d' % status)
    return problems


def edited_lines(top, kesp, chk):
    """Lines kesp would not write, as a hand could edit them: an unquoted
    path with a blank (the interpreter would split it into two deletions),
    quotes where kesp writes none, a '/'. Each is named by its line, and
    nothing is written."""
    f = os.path.join(top, 'a b', 'F.TXT')
    g = os.path.join(top, 'c', 'G.TXT')
    write(f, b'x')
    write(g, b'x')
    problems = []
    for line, why in (
            (b'rem del ' + dos(f), b'a path kesp would write in quotes'),
            (b'rem del "' + dos(g) + b'"', b'quotes kesp would not write'),
            (b'rem del ' + dos(g).replace(b'\\c\\', b'\\c/'),
             b"a NUL byte or a '/' in a path")):
        path = os.path.join(top, 'DUPS.BAT')
        write(path, line + b'\n' + summary(0, 0, 0, 0))
        status, out, err = run([chk, path])
        want = b'kespchk: ' + os.fsencode(path) + b':1: ' + why + b'.\n'
        problems += [x for x in (diff('%r: stderr' % why, want, err),
                                 diff('%r: stdout' % why, b'', out)) if x]
        if status != 2:
            problems.append('%r: status %d' % (why, status))
    return problems


def split_later(top, kesp, chk):
    """A later copy's unquoted path that the interpreter would split (a
    blank, a ';', a '&' of the quoting rule): kept, not compared, its kept
    line in quotes so that kespchk reads its own output back; a first
    copy's rem line so written is not the interpreter's to split, but is
    still refused (kesp never writes it). The file stays; a plain later
    copy beside it is proved."""
    problems = []
    for name in (b'READ ME.TXT', b'A;B.TXT', b'A&B.TXT'):
        a, b = os.path.join(top, 'a'), os.path.join(top, 'b')
        for d in (a, b):
            write(os.path.join(d, os.fsdecode(name)), b'same')
            write(os.path.join(d, 'P.TXT'), b'same')
        da, db = dos(a), dos(b)
        script = (b'rem del "' + da + b'\\' + name + b'"\n    del ' + db + b'\\' + name
                  + b'\nrem del ' + da + b'\\P.TXT\n    del ' + db + b'\\P.TXT\n'
                  + summary(4, 2, 16, 8))
        path = os.path.join(top, 'DUPS.BAT')
        write(path, script)
        status, out, err = run([chk, path])
        want = (b'rem del "' + da + b'\\' + name + b'"\nrem kept "' + db + b'\\' + name
                + b'" (a name the interpreter would split)\nrem del ' + da + b'\\P.TXT\n'
                + b'    del ' + db + b'\\P.TXT\n' + summary(2, 1, 8, 4))
        problems += [x for x in (
            diff('%r: stdout' % name, want, out),
            diff('%r: stderr' % name,
                 b'kespchk: 1 of 2 later copies kept: 1 with a name the interpreter would split.\n',
                 err)) if x]
        if status != 1:
            problems.append('%r: status %d' % (name, status))
        write(path, out)
        status, again, err = run([chk, path])
        problems += [x for x in (diff('%r: checked again' % name, out, again),) if x]
        if status != 0:  # a kept line is no later copy: nothing more to keep
            problems.append('%r: checked again: status %d' % (name, status))
        if not os.path.exists(os.path.join(b, os.fsdecode(name))):
            problems.append('%r: the later copy is gone' % name)
        remove_tree(a)
        remove_tree(b)
    return problems


def open_files(top, kesp, chk):
    """Groups of 70 later copies under a limit of 40 open files: kespchk
    sizes its threads and its batches of open later copies to the limit,
    so every true copy is still proved."""
    for g in range(4):
        for d in range(71):
            write(os.path.join(top, 'D%02d' % d, 'G%d.TXT' % g), b'group %d' % g)
    status, script, err = run([kesp, top])
    path = os.path.join(top, 'DUPS.BAT')
    write(path, script)

    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40))
    p = subprocess.run([chk, path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=TIMEOUT, preexec_fn=limit)
    problems = [x for x in (diff('stdout', script, p.stdout),
                            diff('stderr', b'', p.stderr)) if x]
    if p.returncode != 0:
        problems.append('status %d' % p.returncode)
    return problems


def progress(top, kesp, chk):
    """On a terminal, standard error shows bytes and files as they go and
    is cleared at the end; elsewhere it holds the message alone (the
    other scenarios)."""
    sparse(os.path.join(top, 'A', 'LAST'), b'x')
    sparse(os.path.join(top, 'B', 'LAST'), b'y')
    status, script, err = run([kesp, top])
    path = os.path.join(top, 'DUPS.BAT')
    write(path, script)
    master, slave = pty.openpty()
    p = subprocess.Popen([chk, path], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    seen = b''
    while True:
        r, _, _ = select.select([master], [], [], TIMEOUT)
        if not r:
            break
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    p.wait(TIMEOUT)
    os.close(master)
    problems = []
    if not re.search(rb'\rkespchk: [1-9][0-9]* of 8192 MiB compared, 0 of 1 later copies', seen):
        problems.append('no progress line: %r' % seen[:300])
    end = b'\r\x1b[Kkespchk: 1 of 1 later copies kept: 1 with other bytes.\r\n'
    if not seen.endswith(end):
        problems.append('not cleared before the message: %r' % seen[-200:])
    return problems


def pipes(top, kesp, chk):
    """The script through a pipe, however it is named: -, no argument (stdin
    no terminal), /dev/stdin, /dev/fd/N; each gives the checked script."""
    write(os.path.join(top, 'A', 'X.TXT'), b'x')
    write(os.path.join(top, 'B', 'X.TXT'), b'x')
    status, script, _ = run([kesp, top])
    problems = []
    for label, args in (('-', ['-']), ('no argument', []), ('/dev/stdin', ['/dev/stdin'])):
        p = subprocess.run([chk] + args, input=script, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=TIMEOUT, env=dict(os.environ, TZ='UTC'))
        if (p.returncode, p.stdout, p.stderr) != (0, script, b''):
            problems.append('%s: %d %r %r' % (label, p.returncode, p.stdout[:80], p.stderr))
    # kesp piped straight in, as the shell's | makes it.
    k = subprocess.Popen([kesp, top], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    p = subprocess.run([chk, '-'], stdin=k.stdout, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=TIMEOUT)
    k.stdout.close()
    k.wait()
    if (p.returncode, p.stdout, p.stderr) != (0, script, b''):
        problems.append('kesp | kespchk -: %d %r' % (p.returncode, p.stderr))
    r, w = os.pipe()
    os.write(w, script)
    os.close(w)
    p = subprocess.run([chk, '/dev/fd/%d' % r], pass_fds=(r,), stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
    os.close(r)
    if (p.returncode, p.stdout, p.stderr) != (0, script, b''):
        problems.append('/dev/fd/N: %d %r' % (p.returncode, p.stderr))
    return problems


def causes(top, kesp, chk):
    """A script that cannot be read names the cause, status 2: no such
    file, a directory, one its user may not read, an empty one; and a
    blank after a closing quote is named for what it is."""
    empty = os.path.join(top, 'EMPTY.BAT')
    write(empty, b'')
    closed = os.path.join(top, 'CLOSED.BAT')
    write(closed, b'rem\n')
    os.chmod(closed, 0)
    os.chmod(top, 0o755)
    nobody = (['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups']
              if os.geteuid() == 0 else None)
    rows = [([chk, os.path.join(top, 'NONE.BAT')], 'NONE.BAT: can\'t read the script: no such file.'),
            ([chk, top], ': can\'t read the script: is a directory.'),
            ([chk, empty], 'EMPTY.BAT: empty file: no script.')]
    if nobody:
        rows.append((nobody + [chk, closed], 'CLOSED.BAT: can\'t read the script: permission denied.'))
    quoted = os.path.join(top, 'Q.BAT')
    write(quoted, b'rem del "' + dos(os.path.join(top, 'a b', 'X')) + b'" \n' + summary(0, 0, 0, 0))
    rows.append(([chk, quoted], 'Q.BAT:1: text after the closing quote of a path.'))
    problems = []
    for argv, ends in rows:
        status, out, err = run(argv)
        if status != 2 or out or not err.endswith(ends.encode() + b'\n') or err.count(b'\n') != 1:
            problems.append('%s: status %d, %r' % (argv[-1], status, err))
    return problems


def kept_aliases(top, kesp, chk):
    """A kept folder reached through a symbolic link and through a bind
    mount of it counts as the folder: the copy under it stays whichever
    line named it, the other goes; a folder to keep that is not there ends
    the run with status 2 and nothing on standard output."""
    for d in ('a', 'keep'):
        write(os.path.join(top, d, 'X'), b'same bytes')
    link = os.path.join(top, 'link')
    os.symlink(os.path.join(top, 'keep'), link)
    status, script, err = run([kesp, os.path.join(top, 'a'), os.path.join(top, 'keep')])
    path = os.path.join(top, 'DUPS.BAT')
    write(path, script)
    want = (b'rem del ' + dos(os.path.join(top, 'keep', 'X')) + b'\n' +
            b'    del ' + dos(os.path.join(top, 'a', 'X')) + b'\n')
    problems = []
    kinds = [('link', link)]
    mnt = os.path.join(top, 'mnt')
    os.mkdir(mnt)
    mounted = os.geteuid() == 0 and subprocess.call(
        ['mount', '--bind', os.path.join(top, 'keep'), mnt], stderr=subprocess.DEVNULL) == 0
    if mounted:
        kinds.append(('bind mount', mnt))
    try:
        for what, dir_ in kinds:
            status, out, err = run([chk, '-k', dir_, path])
            if status != 0 or not out.startswith(want) or err:
                problems.append('%s: status %d, %r, %r' % (what, status, out[:200], err))
        status, out, err = run([chk, '--keep', os.path.join(top, 'none'), path])
        if status != 2 or out or not err.endswith(b'none: no such folder to keep.\n'):
            problems.append('no folder: status %d, %r, %r' % (status, out, err))
    finally:
        if mounted:
            subprocess.call(['umount', mnt])
    return problems


def main():
    if len(sys.argv) != 3:
        sys.exit('usage: chk_test.py build/kesp build/kespchk')
    kesp, chk = (os.path.abspath(a) for a in sys.argv[1:])
    tally = Tally()
    for fn in (round_trip, four_gib, same_file, edited_lines, split_later, open_files, progress,
               pipes, causes, kept_aliases):
        top = plain_tempdir()
        try:
            tally.check(fn.__name__, fn(top, kesp, chk))
        except Skipped as e:
            tally.skip(fn.__name__, e)
        finally:
            remove_tree(top)
    return tally.finish()


if __name__ == '__main__':
    sys.exit(main())
