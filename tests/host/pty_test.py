#!/usr/bin/env python3
"""The keyboard of the host build, through a real pseudo-terminal.

    python3 tests/host/pty_test.py build/kesp

The program runs on a small tree with one pair of copies, its standard
input and standard error on the terminal (which is its controlling
terminal), its standard output on a pipe. Keys are written to the
terminal's master side: one typed before the program starts must bring the
prompt at the first poll. After every run the terminal's settings must be
what they were before it, however the program ended.
"""

import os
import signal
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostlib import (Tally, Terminal, diff, dup, first, kesp_arg, mkfile,
                     plain_tempdir, remove_tree, summary)

PROMPT = b'Suspended. Abort(y/[n])? '
LIMIT = 10     # seconds before a run is killed
SETTLE = Terminal.SETTLE


class Session(Terminal):
    """One run of the program on a fresh pseudo-terminal, its standard
    output on a pipe."""

    LIMIT = LIMIT

    def __init__(self, kesp, cwd, args=(), pretyped=b''):
        super().__init__([kesp] + list(args), cwd, subprocess.PIPE,
                         dict(os.environ, TZ='UTC'), pretyped)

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
    try:
        for d in ('A', 'B'):
            mkfile(os.path.join(top, d, 'F.TXT'), size=10)
        lines = first(os.path.join(top, 'A', 'F.TXT')) + dup(os.path.join(top, 'B', 'F.TXT'))
        full = lines + summary(2, 1, 20, 10)
        run(kesp, top, tally, full)
    finally:
        remove_tree(top)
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


if __name__ == '__main__':
    sys.exit(main())
