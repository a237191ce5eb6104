#!/usr/bin/env python3
"""The Windows build's console keyboard under Wine, through a real
pseudo-terminal.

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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'host'))
import hostlib  # noqa: E402
import winelib  # noqa: E402

PROMPT = b'Suspended. Abort(y/[n])? '
LIMIT = 90       # seconds before a run is killed: Wine starts slowly on a busy machine
SETTLE = 0.3     # pause between seeing the prompt and typing the answer
RETYPE = 3       # seconds without a sign of the answer before typing it again
INWALK = 0.2     # seconds into the walk before a key is typed in the middle of it
DIRS = 500       # directories of the tree
COPIES = 4       # copies of one file in each
PAD = 'X' * 60   # long names: a whole script outgrows the output buffer (128 KiB)
CONTENT = b'the same bytes\r\n'
MTIME = 1600000000  # every copy's time: made over more than 2 s, they would differ
CTRL_C = b'\x03'


def dirname(i):
    return 'DIR%04d%s' % (i, PAD)


def filename(j):
    return 'COPY%d%s.TXT' % (j, PAD)


def make_tree(top):
    """DIRS directories with the same COPIES files each; returns the
    script kesp must write for D:\\, without and with its summary. Wine
    lists names in upper-case order, which these names' order is; a file's
    first line comes when its second copy is met."""
    lines = []
    for i in range(DIRS):
        d = os.path.join(top, dirname(i))
        os.mkdir(d)
        for j in range(COPIES):
            p = os.path.join(d, filename(j))
            with open(p, 'wb') as f:
                f.write(CONTENT)
            os.utime(p, (MTIME, MTIME))
            if i == 1:
                lines.append('rem del D:\\%s\\%s' % (dirname(0), filename(j)))
            if i >= 1:
                lines.append('    del D:\\%s\\%s' % (dirname(i), filename(j)))
    n = DIRS * COPIES
    size, kept = n * len(CONTENT), COPIES * len(CONTENT)
    body = ''.join(line + '\r\n' for line in lines)
    summary = ('\r\nrem File(s)  %10d       to %10d\r\n'
               '\r\nrem Size     %10d bytes to %10d bytes\r\n'
               'rem            (%7dk)     to   (%7dk)\r\n'
               % (n, COPIES, size, kept, size // 1024, kept // 1024))
    return body.encode(), (body + summary).encode()


_CSI = re.compile(rb'\x1b\[([0-9;?]*)([@-~])')
_OSC = re.compile(rb'\x1b\][^\x07]*\x07')


def text(screen):
    """What the terminal shows as plain text: the console's cursor moves
    forward become blanks, its other sequences go, CR CR LF and CR LF
    become LF, blanks at a line's end go (the console may not draw them)."""
    def csi(m):
        if m.group(2) == b'C':
            return b' ' * int(m.group(1) or b'1')
        return b''
    plain = _CSI.sub(csi, _OSC.sub(b'', screen))
    plain = plain.replace(b'\r\r\n', b'\n').replace(b'\r\n', b'\n')
    return b'\n'.join(line.rstrip(b' ') for line in plain.split(b'\n'))


def canonical(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ICANON)


class Session(hostlib.Terminal):
    """One run of kesp.exe D:\\ in the prefix top, its standard output in
    a file."""

    LIMIT = LIMIT
    SETTLE = SETTLE
    RETYPE = RETYPE

    def __init__(self, kesp, top, workdir, pretyped=b''):
        self.outpath = os.path.join(workdir, 'stdout.txt')
        with open(self.outpath, 'wb') as out:
            super().__init__([winelib.wine(), kesp, 'D:\\'], workdir, out,
                             winelib.env_for(top), pretyped)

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
            None if shown == text(shown_want) else 'terminal: expected %s, got %s'
            % (show(text(shown_want)), show(shown))] if p]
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
        os.write(s.master, keys[0])
        if len(keys) > 1:
            if s.wait_for(PROMPT):
                s.answer(keys[1])
            else:
                problems.append('no prompt on the terminal')
        status, out, shown, took = s.finish()
        problems.append(status_problem(status, status_want))
        if status_want == 0:
            if out != full:
                problems.append('stdout differs from the script: %s' % show(out))
        else:
            problems += broken_off(out, body)
        want = text(end_want)
        if shown != want:
            problems.append('terminal: expected %s, got %s' % (show(want), show(shown)))
        tally.check(name, [p for p in problems if p], took)
        if status == status_want == 1:
            print('     %d of %d lines written before the stop'
                  % (out.count(b'\n'), body.count(b'\n')))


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
        r, _, _ = select.select([master], [], [], 0.1)
        if r:
            screen += os.read(master, 65536)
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
            with winelib.prefix(folder, {'d': tree}) as top:
                if not has_console(top, work):
                    raise winelib.NoWine('Wine gives a program on a terminal no console')
                run_cases(kesp, top, work, body, full, tally)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    except winelib.NoWine as e:
        print('SKIP: %s' % e)
        return 77
    print('%d passed, %d failed' % (tally.passed, tally.failed))
    return 1 if tally.failed else 0


if __name__ == '__main__':
    sys.exit(main())
