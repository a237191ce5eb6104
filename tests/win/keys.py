#!/usr/bin/env python3
"""The Windows build's console keyboard and progress line under Wine,
through a real pseudo-terminal.

    keys.py KESP_EXE

Wine gives a console program whose standard input is a terminal a console
of its own (conhost), which reads the terminal's keys and draws what the
program writes to the console with escape sequences. The program's
standard input and standard error are on the terminal, standard output is
a file, compared byte for byte. The tree is on drive D:, large enough
that the walk runs for seconds: a key typed once the walk runs (Wine's
console takes the terminal out of canonical mode when the program first
looks for a key) arrives in the middle of it, one typed before the start
must bring the prompt at the first poll, before any line is written.

Every key here reaches the program under Wine 8 (Ctrl-C too: in the
console's raw mode it is a key, which the console turns into a control
event unless the program reads it as a key at the prompt), so no case is
skipped on its own. Exits 0 when every case passes, 1 on a failure, 77
when Wine is missing or gives a program on a terminal no console.

The progress line runs on a tree of its own on drive E:, whose walk lasts
some seconds: it must show from a second in, at most four times a second,
cut to the console's width, and be gone before the prompt, on Ctrl-C and
at the end, the script the same bytes as without it; never with standard
error off the console, nor with standard output on it as well.
"""

import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import time

import hostlib
import winelib

PROMPT = b'Suspended. Abort(y/[n])? '
LIMIT = 90       # seconds before a run is killed: Wine starts slowly on a busy machine
SETTLE = 0.3     # pause between seeing the prompt and typing the answer
RETYPE = 3       # seconds without a sign of the answer before typing it again
INWALK = 0.2     # seconds into the walk before a key is typed in the middle of it
DIRS = 500       # directories of the tree
SLOWDIRS = 1200  # directories of the progress line's tree, a walk of seconds
WIDTH = 60       # the terminal's columns in the progress line's runs
COPIES = 4       # copies of one file in each
PAD = 'X' * 60   # long names: a whole script outgrows the output buffer (128 KiB)
CONTENT = b'the same bytes\r\n'
MTIME = 1600000000  # every copy's time: made over more than 2 s, they would differ
CTRL_C = b'\x03'
PROGRESS = re.compile(rb'kesp: (\d+) files?, (\d+) later cop(?:y|ies), ([^\r\n\x1b]*)')


def dirname(i):
    return 'DIR%04d%s' % (i, PAD)


def filename(j):
    return 'COPY%d%s.TXT' % (j, PAD)


def make_tree(top, dirs=DIRS, drive='D'):
    """dirs directories with the same COPIES files each; returns the
    script kesp must write for drive:\\, without and with its summary. Wine
    lists names in upper-case order, which these names' order is; a file's
    first line comes when its second copy is met."""
    lines = []
    for i in range(dirs):
        d = os.path.join(top, dirname(i))
        os.mkdir(d)
        for j in range(COPIES):
            p = os.path.join(d, filename(j))
            with open(p, 'wb') as f:
                f.write(CONTENT)
            os.utime(p, (MTIME, MTIME))
            if i == 1:
                lines.append('rem del %s:\\%s\\%s' % (drive, dirname(0), filename(j)))
            if i >= 1:
                lines.append('    del %s:\\%s\\%s' % (drive, dirname(i), filename(j)))
    n = dirs * COPIES
    size, kept = n * len(CONTENT), COPIES * len(CONTENT)
    body = ''.join(line + '\r\n' for line in lines)
    summary = ('\r\nrem File(s)  %10d       to %10d\r\n'
               '\r\nrem Size     %10d bytes to %10d bytes\r\n'
               'rem            (%7dk)     to   (%7dk)\r\n'
               % (n, COPIES, size, kept, size // 1024, kept // 1024))
    return body.encode(), (body + summary).encode()


_TOKEN = re.compile(rb'\x1b\[([0-9;?]*)([@-~])|\x1b\][^\x07]*\x07|\x1b|[\x00-\xff]')


def text(screen):
    """What the terminal shows at the end, as plain text: the console's
    output played on a grid of rows (characters, CR, LF, backspace, cursor
    moves, erasing; other sequences go), the rows down to the cursor's
    joined by LF, blanks at a row's end gone (the console may not draw
    them)."""
    rows = [bytearray()]
    r = c = 0
    for m in _TOKEN.finditer(screen):
        tok = m.group(0)
        if m.group(2):
            n = [int(x) if x.isdigit() else 0 for x in m.group(1).split(b';')]
            n1 = n[0] or 1
            op = m.group(2)
            if op == b'C':
                c += n1
            elif op == b'D':
                c = max(0, c - n1)
            elif op == b'A':
                r = max(0, r - n1)
            elif op == b'B':
                r += n1
            elif op == b'G':
                c = n1 - 1
            elif op in (b'H', b'f'):
                r, c = n1 - 1, (n[1] if len(n) > 1 and n[1] else 1) - 1
            elif op == b'K' and not m.group(1).startswith(b'?'):
                while len(rows) <= r:
                    rows.append(bytearray())
                row = rows[r]
                if n[0] == 0:
                    del row[c:]
                elif n[0] == 1:
                    row[:c + 1] = b' ' * min(c + 1, len(row))
                else:
                    del row[:]
            continue
        if tok.startswith(b'\x1b'):
            continue  # another sequence: an OSC, a lone ESC
        if tok == b'\r':
            c = 0
        elif tok == b'\n':
            r += 1
        elif tok == b'\b':
            c = max(0, c - 1)
        elif tok >= b' ' and tok != b'\x7f':
            while len(rows) <= r:
                rows.append(bytearray())
            row = rows[r]
            if len(row) < c:
                row.extend(b' ' * (c - len(row)))
            row[c:c + 1] = tok
            c += 1
    while len(rows) <= r:
        rows.append(bytearray())
    last = max([r] + [i for i, row in enumerate(rows) if row.strip(b' ')])
    return b'\n'.join(bytes(row).rstrip(b' ') for row in rows[:last + 1])


def plain(want):
    """Text as text() gives it: blanks at a line's end gone."""
    return b'\n'.join(line.rstrip(b' ') for line in want.split(b'\n'))


def canonical(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ICANON)


class Session(hostlib.Terminal):
    """One run of kesp.exe on drive:\\ in the prefix top, its standard
    output in a file; width, when given, the terminal's columns.
    progress_at: seconds from the start to the first progress line seen."""

    LIMIT = LIMIT
    SETTLE = SETTLE
    RETYPE = RETYPE

    def __init__(self, kesp, top, workdir, pretyped=b'', drive='D', width=None):
        self.outpath = os.path.join(workdir, 'stdout.txt')
        self.progress_at = None
        argv = [winelib.wine(), kesp, drive + ':\\']
        if width:
            argv = ['sh', '-c', 'stty cols %d rows 24 && exec "$@"' % width, 'sh'] + argv
        with open(self.outpath, 'wb') as out:
            super().__init__(argv, workdir, out, winelib.env_for(top), pretyped)

    def read(self, timeout):
        super().read(timeout)
        if self.progress_at is None and PROGRESS.search(self.screen):
            self.progress_at = time.monotonic() - self.start

    def shown(self):
        return text(self.screen)

    def wait_for(self, what, count=1):
        """True once the terminal has shown what (plain text) count times."""
        return super().wait_for(what.rstrip(b' '), count)

    def wait_walking(self):
        """True once the program has looked for a key (the console has
        taken the terminal out of canonical mode), and INWALK seconds
        more have passed."""
        while canonical(self.slave):
            if not self.alive_for() or self.proc.poll() is not None:
                return False
            self.read(0.05)
        end = time.monotonic() + INWALK
        while time.monotonic() < end and self.proc.poll() is None:
            self.read(0.05)
        return self.proc.poll() is None

    def finish(self):
        """(status, stdout, terminal text, seconds) once the program ends;
        killed after LIMIT seconds, status then 'killed'."""
        status = self.wait_end()
        took = time.monotonic() - self.start
        self.read(0.1)
        self.close()
        with open(self.outpath, 'rb') as f:
            out = f.read()
        return status, out, self.shown(), took


def show(data, limit=300):
    r = repr(data)
    return r if len(r) <= limit else r[:limit // 2] + ' ... ' + r[-limit // 2:]


def broken_off(out, body):
    """Problems with stdout of a run that was stopped mid-walk: whole
    lines of the script only, none of the summary."""
    problems = []
    if out and not out.endswith(b'\r\n'):
        problems.append('stdout ends in a partial line: ...%s' % show(out[-80:]))
    if any(not line.endswith(b'\r') for line in out.split(b'\n')[:-1]):
        problems.append('stdout has a line not ended by CR LF')
    if not out:
        problems.append('stdout is empty: the lines written before the stop are lost')
    elif not body.startswith(out):
        problems.append('stdout is not a beginning of the script: %s' % show(out))
    elif out == body:
        problems.append('stdout holds the whole script: the stop came after the walk')
    if b'rem File(s)' in out:
        problems.append('stdout holds the summary')
    return problems


def drain(master):
    """What the terminal still holds once the program has ended: all of
    it, however much (a whole script may be more than one read)."""
    got = b''
    while select.select([master], [], [], 0.5)[0]:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        got += chunk
    return got


def type_keys(s, keys):
    """The first key typed now, the second as the answer to the prompt it
    brings; a problem when no prompt comes."""
    os.write(s.master, keys[0])
    if len(keys) > 1:
        if not s.wait_for(PROMPT):
            return ['no prompt on the terminal']
        s.answer(keys[1])
    return []


def status_problem(got, want):
    if got == 'killed':
        return 'no end after %d s: killed' % LIMIT
    if got != want:
        return 'status: expected %s, got %s' % (want, got)
    return None


def run_cases(kesp, top, work, body, full, tally):
    # No key: nothing on the terminal, the whole script.
    s = Session(kesp, top, work)
    status, out, shown, took = s.finish()
    tally.check('no key', [p for p in [
        status_problem(status, 0),
        None if out == full else 'stdout differs from the script: %s' % show(out),
        None if shown == b'' else 'terminal shows %s' % show(shown)] if p], took)

    # A key typed before the start brings the prompt at the first poll,
    # before any line; the answer then decides.
    for name, pretyped, keys, status_want, out_want, shown_want in [
        ('type-ahead q, y aborts', b'q', [b'y'], 1, b'',
         b'q' + PROMPT + b'yes.\n'),
        ('type-ahead q, Y aborts', b'q', [b'Y'], 1, b'',
         b'q' + PROMPT + b'yes.\n'),
        ('type-ahead q, n goes on', b'q', [b'n'], 0, full,
         b'q' + PROMPT + b'no.\n'),
        ('type-ahead q, Enter goes on', b'q', [b'\r'], 0, full,
         b'q' + PROMPT + b'no.\n'),
        ('type-ahead q, x asks again, then n', b'q', [b'x', b'n'], 0, full,
         b'q' + PROMPT + b'\n' + PROMPT + b'no.\n'),
        ('type-ahead q y: y discarded, then n', b'qy', [b'n'], 0, full,
         b'qy' + PROMPT + b'no.\n'),
    ]:
        s = Session(kesp, top, work, pretyped=pretyped)
        problems = []
        for count, key in enumerate(keys, 1):
            if not s.wait_for(PROMPT, count):
                problems.append('no prompt %d on the terminal' % count)
                break
            s.answer(key)
        status, out, shown, took = s.finish()
        problems += [p for p in [
            status_problem(status, status_want),
            None if out == out_want else 'stdout: expected %s, got %s'
            % (show(out_want), show(out)),
            None if shown == plain(shown_want) else 'terminal: expected %s, got %s'
            % (show(plain(shown_want)), show(shown))] if p]
        tally.check(name, problems, took)

    # Keys in the middle of the walk: the lines written so far stay, whole.
    for name, keys, status_want, end_want in [
        ('q in the walk, y aborts', [b'q', b'y'], 1, PROMPT + b'yes.\n'),
        ('q in the walk, n goes on', [b'q', b'n'], 0, PROMPT + b'no.\n'),
        ('q in the walk, Ctrl-C at the prompt', [b'q', CTRL_C], 1, PROMPT + b'^C\n'),
        ('Ctrl-C in the walk', [CTRL_C], 1, b'^C\n'),
    ]:
        s = Session(kesp, top, work)
        problems = []
        if not s.wait_walking():
            status, out, shown, took = s.finish()
            problems.append('the terminal stayed in canonical mode: the program never '
                            'asked the console for input (Wine\'s console reads the '
                            'terminal only once input is read or peeked; counting '
                            'the events does not start it), keys typed never reach '
                            'it (status %s, terminal %s)' % (status, show(shown)))
            tally.check(name, problems, took)
            continue
        problems += type_keys(s, keys)
        status, out, shown, took = s.finish()
        problems.append(status_problem(status, status_want))
        if status_want == 0:
            if out != full:
                problems.append('stdout differs from the script: %s' % show(out))
        else:
            problems += broken_off(out, body)
        want = plain(end_want)
        if shown != want:
            problems.append('terminal: expected %s, got %s' % (show(want), show(shown)))
        tally.check(name, [p for p in problems if p], took)
        if status == status_want == 1:
            print('     %d of %d lines written before the stop'
                  % (out.count(b'\n'), body.count(b'\n')))


def progress_problems(screen, dirs, drive, elapsed, first_at):
    """What is wrong with the progress lines the terminal showed on a run
    of WIDTH columns over the directories dirs of drive."""
    lines = list(PROGRESS.finditer(screen))
    if not lines:
        return ['no progress line shown']
    problems = []
    if first_at is not None and first_at < 0.9:
        problems.append('first progress line %.2f s into the run' % first_at)
    if len(lines) > 4 * elapsed + 1:
        problems.append('%d progress lines in %.1f s' % (len(lines), elapsed))
    walked = ['%s:\\%s' % (drive, d) for d in dirs]
    files = 0
    for m in lines:
        line, seen, copies, where = (m.group(0).decode(), int(m.group(1)), int(m.group(2)),
                                     m.group(3).decode())
        if len(line) > WIDTH - 1:
            problems.append('%d columns on a console of %d: %r' % (len(line), WIDTH, line))
        if not files <= seen <= len(dirs) * COPIES or copies > seen:
            problems.append('counts out of order or range: %r' % line)
        files = seen
        if where.endswith('...'):
            if len(line) != WIDTH - 1 or not any(d.startswith(where[:-3]) for d in walked):
                problems.append('cut wrongly: %r' % line)
        elif where not in walked:
            problems.append('not a directory walked: %r' % line)
    return problems


def run_progress(kesp, top, work, body, full, tally):
    dirs = [dirname(i) for i in range(SLOWDIRS)]
    # Three ends: the walk's own, y at the prompt, Ctrl-C. The line is
    # gone each time: the terminal shows nothing else, or the prompt and
    # its answer, or ^C, each from the start of its row.
    for name, keys, end_want in [
        ('progress line, run to the end', [], b''),
        ('progress line, q while it shows, y at the prompt', [b'q', b'y'],
         PROMPT + b'yes.\n'),
        ('progress line, Ctrl-C while it shows', [CTRL_C], b'^C\n'),
    ]:
        s = Session(kesp, top, work, drive='E', width=WIDTH)
        problems = []
        if keys:
            if not s.wait_for(b'kesp: '):
                problems.append('no progress line before the end')
            else:
                problems += type_keys(s, keys)
        status, out, shown, took = s.finish()
        raw = s.screen
        problems.append(status_problem(status, 1 if keys else 0))
        if keys:
            problems += broken_off(out, body)
        elif out != full:
            problems.append('stdout differs from the script written without a console: %s'
                            % show(out))
        if shown != plain(end_want):
            problems.append('terminal: expected %s, got %s' % (show(plain(end_want)), show(shown)))
        at = raw.find(PROMPT)
        if at >= 0 and raw.find(b'kesp: ', at) >= 0:
            problems.append('a progress line after the prompt')
        problems += progress_problems(raw, dirs, 'E', took, s.progress_at)
        tally.check(name, [p for p in problems if p], took)

    # Standard error a file, standard input the terminal: no line, and the
    # same script.
    master, slave = os.openpty()
    start = time.monotonic()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.Popen([winelib.wine(), kesp, 'E:\\'], cwd=work, stdin=slave,
                             stdout=out, stderr=err, env=winelib.env_for(top),
                             start_new_session=True)
        try:
            status = p.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            p.kill()
            status = 'killed'
            p.wait()
        took = time.monotonic() - start
        out.seek(0)
        err.seek(0)
        got, errs = out.read(), err.read()
    os.close(master)
    os.close(slave)
    tally.check('standard error no console: no progress line', [p for p in [
        status_problem(status, 0),
        None if got == full else 'stdout differs from the script: %s' % show(got),
        None if errs == b'' else 'stderr: %s' % show(errs),
        None if took >= 1.5 else 'the run took only %.1f s: nothing to see' % took] if p], took)

    # Standard output on the console as well: the script itself shows the
    # run going, and no progress line comes between its lines.
    master, slave = os.openpty()
    start = time.monotonic()
    p = subprocess.Popen([winelib.wine(), kesp, 'E:\\'], cwd=work, stdin=slave,
                         stdout=slave, stderr=slave, env=winelib.env_for(top),
                         start_new_session=True)
    screen = b''
    deadline = start + LIMIT
    while p.poll() is None and time.monotonic() < deadline:
        r, _, _ = select.select([master], [], [], 0.1)
        if r:
            screen += os.read(master, 65536)
    status = p.poll()
    if status is None:
        p.kill()
        p.wait()
        status = 'killed'
    screen += drain(master)
    took = time.monotonic() - start
    os.close(master)
    os.close(slave)
    tally.check('standard output on the console too: no progress line', [p for p in [
        status_problem(status, 0),
        None if b'rem File(s)' in screen else 'no summary on the terminal',
        None if b'kesp: ' not in screen else 'a progress line: %s'
        % show(screen[screen.find(b'kesp: '):][:120]),
        None if took >= 1.5 else 'the run took only %.1f s: nothing to see' % took] if p], took)


def has_console(top, work):
    """Whether Wine gives a program on the terminal a console: its output
    then comes through the console, which draws it with escape
    sequences."""
    master, slave = os.openpty()
    try:
        p = subprocess.Popen([winelib.wine(), 'cmd', '/c', 'echo', 'console'],
                             cwd=work, stdin=slave, stdout=slave, stderr=slave,
                             env=winelib.env_for(top), start_new_session=True)
        screen = b''
        end = time.monotonic() + LIMIT
        while p.poll() is None and time.monotonic() < end:
            r, _, _ = select.select([master], [], [], 0.1)
            if r:
                screen += os.read(master, 65536)
        if p.poll() is None:
            p.kill()
            p.wait()
        screen += drain(master)
    finally:
        os.close(master)
        os.close(slave)
    return b'console' in text(screen) and b'\x1b[' in screen


def main():
    if len(sys.argv) != 2:
        sys.exit('usage: %s KESP_EXE' % sys.argv[0])
    kesp = os.path.abspath(sys.argv[1])
    folder = os.environ.get('KESP_WINE_FOLDER') or os.path.dirname(kesp)
    tally = hostlib.Tally()
    try:
        winelib.wine()
        os.makedirs(folder, exist_ok=True)
        work = tempfile.mkdtemp(prefix='keys-', dir=folder)
        try:
            tree = os.path.join(work, 'tree')
            os.mkdir(tree)
            body, full = make_tree(tree)
            slow = os.path.join(work, 'slow')
            os.mkdir(slow)
            slowbody, slowfull = make_tree(slow, SLOWDIRS, 'E')
            with winelib.prefix(folder, {'d': tree, 'e': slow}) as top:
                if not has_console(top, work):
                    raise winelib.NoWine('Wine gives a program on a terminal no console')
                run_cases(kesp, top, work, body, full, tally)
                run_progress(kesp, top, work, slowbody, slowfull, tally)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    except winelib.NoWine as e:
        print('SKIP: %s' % e)
        return 77
    print('%d passed, %d failed' % (tally.passed, tally.failed))
    return 1 if tally.failed else 0


if __name__ == '__main__':
    sys.exit(main())
