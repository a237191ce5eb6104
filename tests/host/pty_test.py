#!/usr/bin/env python3
"""The keyboard and the progress line of the host build, through a real
pseudo-terminal.

    python3 tests/host/pty_test.py build/kesp

The program runs on a small tree with one pair of copies, its standard
input and standard error on the terminal (which is its controlling
terminal), its standard output on a pipe. Keys are written to the
terminal's master side: one typed before the program starts must bring the
prompt at the first poll. After every run the terminal's settings must be
what they were before it, however the program ended. End of file and a
hang-up on the terminal are no key, and the run goes on.

The runs that must last use a tree of some thousands of directories, every
file in it a copy, with standard output on a small pipe read slowly: the
walk goes on only as fast as its script is taken. There the progress line
must show (from a second in, at most four times a second, cut to the
terminal's width, taken away before the prompt and at the end), never in
the script nor when standard error is no terminal; and a run in the
background must neither stop nor take a key typed for the shell.
"""

import ast
import fcntl
import os
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

from hostlib import (Tally, Terminal, diff, dup, first, kesp_arg, mkfile,
                     plain_tempdir, remove_tree, summary)

PROMPT = b'Suspended. Abort(y/[n])? '
LIMIT = 10     # seconds before a run is killed
SETTLE = Terminal.SETTLE
EOF = b'\x04'  # the terminal's end-of-file key, as a fresh one has it
CLEAR = b'\r\x1b[K'
PASSED = b'kesp: 1 file passed by: 1 hidden\n'
PROGRESS = re.compile(rb'\r(kesp: (\d+) files?, (\d+) later cop(?:y|ies), '
                      rb'([^\r\n\x1b]*))\x1b\[K')

# Run between the terminal and the program, which it becomes: options
# 'w' wait for input on the terminal first (an end of file typed), 'h'
# ignore SIGHUP (as nohup does), 't' standard output on the terminal too.
VIA = r'''
import os, select, signal, sys
opts, argv = sys.argv[1], sys.argv[2:]
if 'w' in opts:
    select.select([0], [], [])
if 'h' in opts:
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
if 't' in opts:
    os.dup2(2, 1)
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
os.execv(argv[0], argv)
'''

# A session leader in the way of a job-control shell: it runs the program
# as a job of its own, in the foreground ('fg') or the background ('bg'),
# with TOSTOP on, so that any write from the background stops the job as
# well as a read does. SIGUSR1 takes the terminal back from the job. Its
# report: how the job ended ('stopped by SIG...' if it ever stopped), and
# what the terminal still held for the shell afterwards.
LEADER = r'''
import os, signal, sys, termios
mode, report, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
attrs = termios.tcgetattr(0)
attrs[3] |= termios.TOSTOP
termios.tcsetattr(0, termios.TCSANOW, attrs)
signal.signal(signal.SIGUSR1, lambda *_: os.tcsetpgrp(0, os.getpgrp()))
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    if mode == 'fg':
        os.tcsetpgrp(0, os.getpgrp())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    os.execv(argv[0], argv)
try:
    os.setpgid(pid, pid)
except OSError:
    pass
_, st = os.waitpid(pid, os.WUNTRACED)
if os.WIFSTOPPED(st):
    end = 'stopped by ' + signal.Signals(os.WSTOPSIG(st)).name
    os.killpg(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
else:
    end = os.waitstatus_to_exitcode(st)
os.tcsetpgrp(0, os.getpgrp())
attrs = termios.tcgetattr(0)
attrs[3] &= ~termios.TOSTOP
termios.tcsetattr(0, termios.TCSANOW, attrs)
os.set_blocking(0, False)
try:
    left = os.read(0, 64)
except BlockingIOError:
    left = b''
with open(report, 'w') as f:
    f.write(repr((end, left)))
'''


class Session(Terminal):
    """One run of the program on a fresh pseudo-terminal, its standard
    output on a pipe (or stdout); via runs in between (VIA or LEADER).
    progress_at: seconds from the start to the first progress line seen."""

    LIMIT = LIMIT

    def __init__(self, kesp, cwd, args=(), pretyped=b'', via=(),
                 stdout=subprocess.PIPE):
        self.progress_at = None
        self.start = time.monotonic()
        super().__init__(list(via) + [kesp] + list(args), cwd, stdout,
                         dict(os.environ, TZ='UTC'), pretyped)

    def read(self, timeout):
        super().read(timeout)
        if self.progress_at is None and PROGRESS.search(self.screen):
            self.progress_at = time.monotonic() - self.start

    def wait_raw(self):
        """True once the program has put the terminal in key-at-a-time
        mode (echo off)."""
        while termios.tcgetattr(self.slave)[3] & termios.ECHO:
            if not self.alive_for() or self.proc.poll() is not None:
                return False
            time.sleep(0.01)
        return True

    def set_width(self, cols):
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ,
                    struct.pack('HHHH', 24, cols, 0, 0))

    def finish(self):
        """(status, stdout, screen, settings restored?) once the program
        ends; killed after LIMIT seconds, status then 'killed'."""
        status = self.wait_end()
        out = self.proc.stdout.read()
        self.proc.stdout.close()
        self.read(0.05)
        after = termios.tcgetattr(self.slave)
        self.close()
        return status, out, self.screen, after == self.before


def check(tally, name, session, status, out, screen):
    got_status, got_out, got_screen, restored = session.finish()
    problems = [diff('stdout', out, got_out),
                diff('terminal', screen, got_screen)]
    if got_status == 'killed':
        problems.append('no end after %d s: killed' % LIMIT)
    elif got_status != status:
        problems.append('status: expected %s, got %s' % (status, got_status))
    if not restored and got_status != 'killed':
        problems.append('terminal settings not restored')
    tally.check(name, [p for p in problems if p])


def crlf(text):
    return text.replace(b'\n', b'\r\n')   # the terminal's output mapping


def main():
    kesp = kesp_arg()
    tally = Tally()
    top = plain_tempdir()
    big = plain_tempdir()
    try:
        for d in ('A', 'B'):
            mkfile(os.path.join(top, d, 'F.TXT'), size=10)
        lines = first(os.path.join(top, 'A', 'F.TXT')) + dup(os.path.join(top, 'B', 'F.TXT'))
        full = lines + summary(2, 1, 20, 10)
        run(kesp, top, tally, full)
        run_gone(kesp, top, tally, full)
        dirs = [big] + [os.path.join(big, 'D%04d%s' % (i, 'x' * 40))
                        for i in range(BIGDIRS)]
        for d in dirs[1:]:
            mkfile(os.path.join(d, 'F.TXT'), size=10)
        mkfile(os.path.join(big, '.seen'))  # passed by: the closing line tells
        p = subprocess.run([kesp], cwd=big, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           env=dict(os.environ, TZ='UTC'), timeout=60)
        run_slow(kesp, big, dirs, p.stdout, tally)
        # A job in the background that writes a message is stopped (TOSTOP),
        # as any would be: that tree passes nothing by.
        os.unlink(os.path.join(big, '.seen'))
        run_background(kesp, big, p.stdout, tally)
    finally:
        remove_tree(top)
        remove_tree(big)
    return tally.finish()


def run(kesp, top, tally, full):
    # No key: the walk is never suspended.
    s = Session(kesp, top)
    check(tally, 'no key', s, 0, full, b'')

    # A key typed before the start, then the answer; typed keys are echoed
    # by the terminal until the program turns echo off.
    for name, pretyped, keys, status, out, shown in [
        ('y aborts', b'q', [b'y'], 1, b'', PROMPT + b'yes.\n'),
        ('Y aborts', b'q', [b'Y'], 1, b'', PROMPT + b'yes.\n'),
        ('n goes on', b'q', [b'n'], 0, full, PROMPT + b'no.\n'),
        ('Enter goes on', b'q', [b'\r'], 0, full, PROMPT + b'no.\n'),
        ('x asks again, then n', b'q', [b'x', b'n'], 0, full,
         PROMPT + b'\n' + PROMPT + b'no.\n'),
        ('type-ahead y discarded, then n', b'qy', [b'n'], 0, full,
         PROMPT + b'no.\n'),
    ]:
        s = Session(kesp, top, pretyped=pretyped)
        prompts = 0
        for key in keys:
            prompts += 1
            if not s.wait_for(PROMPT, prompts):
                break
            s.answer(key)
        check(tally, name, s, status, out, pretyped + crlf(shown))

    # Signals while the program waits for the answer: it dies by the
    # signal, without summary, with the terminal as it was.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        s = Session(kesp, top, pretyped=b'q')
        if s.wait_for(PROMPT):
            time.sleep(SETTLE)
            s.proc.send_signal(sig)
        check(tally, 'signal %s at the prompt' % sig.name, s, -sig, b'',
              b'q' + PROMPT)

    # Ctrl-C typed at the prompt: signals stay on in the terminal.
    s = Session(kesp, top, pretyped=b'q')
    if s.wait_for(PROMPT):
        s.answer(b'\x03')
    check(tally, 'Ctrl-C typed at the prompt', s, -signal.SIGINT, b'',
          b'q' + PROMPT)

    # Fatal stops, through the directory return and at once.
    for name, args, err in [
        ('no such path', ['nosuch'], b'nosuch: exchdir failed.\n'),
        ('invalid drive', ['C:\\'], b'Invalid drive.\n'),
    ]:
        s = Session(kesp, top, args)
        check(tally, name, s, 1, b'', crlf(err))

    # Standard input not a terminal: no key ever waits, nothing on
    # standard error.
    for name, stdin in [('stdin /dev/null', subprocess.DEVNULL),
                        ('stdin a pipe with keys in it', subprocess.PIPE)]:
        try:
            p = subprocess.Popen([kesp], cwd=top, stdin=stdin,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=dict(os.environ, TZ='UTC'))
            out, err = p.communicate(b'qqq y\n' if stdin == subprocess.PIPE
                                     else None, timeout=LIMIT)
            status = p.returncode
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            status = 'killed'
        problems = [diff('stdout', full, out), diff('stderr', b'', err)]
        if status != 0:
            problems.append('status: expected 0, got %s' % status)
        tally.check(name, [x for x in problems if x])


def run_gone(kesp, top, tally, full):
    """End of file and hang-ups on the small tree: no key, the walk goes on."""
    # An end of file typed before the start (the terminal still takes
    # lines): no poll at all, nothing shown.
    s = Session(kesp, top, via=[sys.executable, '-c', VIA, 'w'])
    os.write(s.master, EOF)
    check(tally, 'end of file typed ahead', s, 0, full, b'')

    # At the prompt, the end-of-file key (a byte now) answers as no key.
    s = Session(kesp, top, pretyped=b'q')
    if s.wait_for(PROMPT):
        s.answer(EOF)
    check(tally, 'end of file at the prompt', s, 0, full,
          b'q' + crlf(PROMPT + b'no.\n'))

    # The terminal hung up at the prompt: SIGHUP ends the run, and where
    # SIGHUP is ignored the walk goes on to the end.
    for name, via, status, out in [
        ('hang-up at the prompt', (), -signal.SIGHUP, b''),
        ('hang-up at the prompt, SIGHUP ignored',
         [sys.executable, '-c', VIA, 'h'], 0, full),
    ]:
        s = Session(kesp, top, pretyped=b'q', via=via)
        problems = []
        if s.wait_for(PROMPT):
            time.sleep(SETTLE)
        else:
            problems.append('no prompt')
        tally.check(name, problems + hangup(s, status, out))


def hangup(s, status, out, drain=None):
    """Closes the terminal's master side; the problems with how the run
    then ends (its standard output on s.proc.stdout, or read by drain)."""
    os.close(s.master)
    try:
        got = s.proc.wait(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        s.proc.kill()
        s.proc.wait()
        got = 'killed'
    if drain:
        drain.join()
        got_out = drain.data
    else:
        got_out = s.proc.stdout.read()
        s.proc.stdout.close()
    os.close(s.slave)
    problems = same('stdout', out, got_out)
    if got != status:
        problems.append('status: expected %s, got %s' % (status, got))
    return problems


BIGDIRS = 3000   # directories of the slow tree, one copy in each
CHUNK = 2048     # bytes of the script taken at a time
PAUSE = 0.025    # seconds between two takes


def same(name, want, got):
    """A short report when a long output differs from what it should be."""
    if want == got:
        return []
    at = next((i for i, (a, b) in enumerate(zip(want, got)) if a != b),
              min(len(want), len(got)))
    return ['%s differs from byte %d (%d bytes, %d expected): %r, expected %r'
            % (name, at, len(got), len(want), got[at:at + 80], want[at:at + 80])]


class Drain(threading.Thread):
    """Takes the program's standard output from a pipe of one page, CHUNK
    bytes every PAUSE seconds once started, to its end, into data."""

    def __init__(self):
        super().__init__(daemon=True)
        self.fd, self.w = os.pipe()
        fcntl.fcntl(self.w, fcntl.F_SETPIPE_SZ, 4096)
        self.data = b''

    def given(self):
        """The write end, handed to the program: ours is closed."""
        os.close(self.w)

    def run(self):
        while True:
            b = os.read(self.fd, CHUNK)
            if not b:
                break
            self.data += b
            time.sleep(PAUSE)
        os.close(self.fd)


class Slow(Session):
    """A run on the slow tree, standard output on a Drain."""

    LIMIT = 40

    def __init__(self, kesp, cwd, via=(), start=True):
        self.drain = Drain()
        super().__init__(kesp, cwd, via=via, stdout=self.drain.w)
        self.drain.given()
        if start:
            self.drain.start()

    def end(self):
        """(status, stdout, screen, settings restored?)."""
        status = self.wait_end()
        self.drain.join()
        self.read(0.05)
        after = termios.tcgetattr(self.slave)
        self.close()
        return status, self.drain.data, self.screen, after == self.before


def progress_problems(screen, dirs, width, elapsed, first_at):
    """What is wrong with the progress lines the terminal showed."""
    lines = list(PROGRESS.finditer(screen))
    if not lines:
        return ['no progress line shown']
    problems = []
    if first_at is not None and first_at < 0.9:
        problems.append('first progress line %.2f s into the run' % first_at)
    if len(lines) > 4 * elapsed + 1:
        problems.append('%d progress lines in %.1f s' % (len(lines), elapsed))
    files = 0
    for m in lines:
        text, seen, copies, where = m.group(1), int(m.group(2)), int(m.group(3)), m.group(4)
        if len(text) > width - 1:
            problems.append('%d columns on a terminal of %d: %r' % (len(text), width, text))
        if not files <= seen <= len(dirs) - 1 or copies > seen:
            problems.append('counts out of order or range: %r' % text)
        files = seen
        where = os.fsdecode(where)
        if where.endswith('...'):
            if len(text) != width - 1 or not any(d.startswith(where[:-3]) for d in dirs):
                problems.append('cut wrongly: %r' % text)
        elif where not in dirs:
            problems.append('not a directory walked: %r' % text)
    return problems


def run_slow(kesp, big, dirs, full, tally):
    # The progress line at three widths (0: unknown, taken as 80), each
    # ended another way: the run's end, y at the prompt, SIGTERM. Each
    # time the line is taken away first, and the script is the one written
    # without a terminal.
    for name, width, how in [
        ('progress line, wide terminal, run to the end', 200, 'end'),
        ('progress line, 50 columns, y at the prompt', 50, 'y'),
        ('progress line, width unknown, SIGTERM', 0, 'term'),
    ]:
        s = Slow(kesp, big)
        if width:
            s.set_width(width)
        problems = []
        if how != 'end':
            if not s.wait_for(b'\rkesp: '):
                problems.append('no progress line before the end')
            elif how == 'y':
                os.write(s.master, b'q')
                if s.wait_for(PROMPT):
                    s.answer(b'y')
            else:
                s.proc.send_signal(signal.SIGTERM)
        status, out, screen, restored = s.end()
        elapsed = time.monotonic() - s.start
        if status == 'killed':
            problems.append('no end after %d s: killed' % s.LIMIT)
        if not restored:
            problems.append('terminal settings not restored')
        if how == 'end':
            problems += same('stdout', full, out)
            if status != 0:
                problems.append('status %s' % status)
            # The progress line gone, then the closing line on its own.
            if not screen.endswith(CLEAR + crlf(PASSED)):
                problems.append('the line not taken away at the end, or no closing '
                                'line after it: %r' % screen[-120:])
        elif how == 'y':
            at = screen.find(PROMPT)
            if status != 1 or at < 0:
                problems.append('status %s, prompt at %d' % (status, at))
            elif not screen[:at].endswith(CLEAR):
                problems.append('the line not taken away before the prompt: %r'
                                % screen[max(0, at - 120):at + len(PROMPT)])
            if not screen.endswith(crlf(PROMPT + b'yes.\n')):
                problems.append('the screen ends %r' % screen[-120:])
            if not full.startswith(out) or b'rem File(s)' in out:
                problems.append('the script is no part of the full one')
        else:
            if status != -signal.SIGTERM:
                problems.append('status %s' % status)
            if not screen.endswith(CLEAR):
                problems.append('the line not taken away at the end: %r' % screen[-120:])
        if how != 'end' and PASSED[:-1] in screen:
            problems.append('the closing line after a run that did not end')
        if how != 'y' and PROMPT in screen:
            problems.append('a prompt shown')
        problems += progress_problems(screen, dirs, width or 80, elapsed, s.progress_at)
        tally.check(name, problems)

    # Standard error not a terminal (standard input one): no progress line,
    # the closing line alone.
    master, slave = os.openpty()
    drain = Drain()
    err = tempfile.TemporaryFile()
    start = time.monotonic()
    p = subprocess.Popen([kesp], cwd=big, stdin=slave, stdout=drain.w,
                         stderr=err, env=dict(os.environ, TZ='UTC'))
    drain.given()
    drain.start()
    try:
        status = p.wait(timeout=40)
    except subprocess.TimeoutExpired:
        p.kill()
        status = p.wait()
    drain.join()
    elapsed = time.monotonic() - start
    os.close(master)
    os.close(slave)
    err.seek(0)
    problems = same('stdout', full, drain.data) + same('stderr', PASSED, err.read())
    if status != 0:
        problems.append('status %s' % status)
    if elapsed < 1.5:
        problems.append('the run took only %.1f s: nothing to see' % elapsed)
    tally.check('standard error not a terminal: no progress line', problems)

    # Standard output on the terminal as well: the script shows the run
    # going, and no progress line comes between its lines. The terminal is
    # read slowly, so that the run lasts.
    class Reader(Session):
        LIMIT = 40

        def read(self, timeout):
            end = min(time.monotonic() + timeout, self.deadline)
            left = end - time.monotonic()
            r = left > 0 and select.select([self.master], [], [], left)[0]
            if r:
                try:
                    self.screen += os.read(self.master, CHUNK)
                except OSError:
                    pass
                time.sleep(PAUSE)

    s = Reader(kesp, big, via=[sys.executable, '-c', VIA, 't'],
               stdout=subprocess.DEVNULL)
    status = s.wait_end()
    elapsed = time.monotonic() - s.start
    shown = None
    while shown != s.screen:  # what is still on its way
        shown = s.screen
        s.read(0.2)
    s.close()
    problems = same('terminal', crlf(full + PASSED), s.screen)
    if status != 0:
        problems.append('status %s' % status)
    if elapsed < 1.5:
        problems.append('the run took only %.1f s: nothing to see' % elapsed)
    tally.check('standard output on the terminal too: no progress line', problems)

    # End of file in key-at-a-time mode arrives as the end-of-file key: no
    # key, and no poll after it (the q typed next is never read). The walk
    # is held on its script meanwhile.
    s = Slow(kesp, big, start=False)
    problems = []
    if s.wait_raw():
        os.write(s.master, EOF + b'q')
        time.sleep(SETTLE)
    else:
        problems.append('the terminal never in key-at-a-time mode')
    s.drain.start()
    status, out, screen, restored = s.end()
    problems += same('stdout', full, out)
    if status != 0:
        problems.append('status %s' % status)
    if PROMPT in screen:
        problems.append('a prompt shown')
    if not restored:
        problems.append('terminal settings not restored')
    tally.check('end of file during the walk', problems)

    # A hang-up during the walk, SIGHUP ignored: the walk goes on to the end.
    s = Slow(kesp, big, via=[sys.executable, '-c', VIA, 'h'], start=False)
    problems = [] if s.wait_raw() else ['the terminal never in key-at-a-time mode']
    s.drain.start()
    tally.check('hang-up during the walk, SIGHUP ignored',
                problems + hangup(s, 0, full, s.drain))


def run_background(kesp, big, full, tally):
    """Runs as a job outside the terminal's foreground process group: one
    sent there once it has the terminal in key-at-a-time mode, one started
    there. A line typed meanwhile is the shell's: still there after the
    run. Neither stops (the leader has TOSTOP on: a progress line written
    from the background would stop it too)."""
    for name, mode in [('sent to the background', 'fg'),
                       ('started in the background', 'bg')]:
        fd, report = tempfile.mkstemp(prefix='kesp-pty-')
        os.close(fd)
        try:
            s = Slow(kesp, big, via=[sys.executable, '-c', LEADER, mode, report],
                     start=False)
            problems = []
            if mode == 'fg':
                if s.wait_raw():
                    s.proc.send_signal(signal.SIGUSR1)
                else:
                    problems.append('the terminal never in key-at-a-time mode')
            while os.tcgetpgrp(s.master) != s.proc.pid and s.alive_for():
                time.sleep(0.01)
            time.sleep(SETTLE)
            os.write(s.master, b'y\n')
            s.drain.start()
            status, out, screen, restored = s.end()
            with open(report) as f:
                got = f.read()
            end, left = ast.literal_eval(got) if got else ('no report', b'')
        finally:
            os.unlink(report)
        problems += same('stdout', full, out)
        if status != 0 or end != 0:
            problems.append('the job ended: %s (leader %s)' % (end, status))
        if left != b'y\n':
            problems.append('the line typed for the shell: %r left' % left)
        if PROMPT in screen or b'kesp: ' in screen:
            problems.append('the terminal shows %r' % screen[-200:])
        if not restored:
            problems.append('terminal settings not restored')
        tally.check(name, problems)


if __name__ == '__main__':
    sys.exit(main())
