"""Helpers shared by the host build's own tests: temporary trees, the DOS
form of host paths, the lines and summary block the script holds, a
pass/fail tally, and a program run on a pseudo-terminal (the Windows
build's key test uses the last two as well)."""

import calendar
import difflib
import fcntl
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import time

# Modification time of every file unless a test says otherwise.
MTIME = calendar.timegm((2001, 2, 3, 4, 5, 6))

USAGE = (b'kesp version 1.00  Copyright (c) 2026 The kesp authors\n'
         b'Usage: kesp -[option] [path...]\n'
         b'\t-h\tDisplay usage\n')


class Skipped(Exception):
    """A scenario that cannot run here; the message says why."""


def plain_tempdir():
    """A fresh directory whose absolute path has only letters, digits, '_'
    and '-' in its names, so that no listing line needs quotes or '%%'."""
    for base in (None, '/tmp'):
        top = os.path.realpath(tempfile.mkdtemp(prefix='kesp-', dir=base))
        if re.fullmatch(r'(/[A-Za-z0-9_][A-Za-z0-9_-]*)+', top):
            return top
        os.rmdir(top)
    raise RuntimeError('no temporary directory with a plain path')


def remove_tree(top):
    """Removes top, first giving back the permissions tests took away."""
    for dirpath, dirnames, _ in os.walk(top):
        for d in dirnames:
            p = os.path.join(dirpath, d)
            if not os.path.islink(p):
                os.chmod(p, 0o755)
    shutil.rmtree(top)


def dos(path):
    """Z:\\ and the absolute host path, '/' written '\\' (bytes)."""
    return b'Z:\\' + os.fsencode(path)[1:].replace(b'/', b'\\')


def first(path):
    """First-copy line of a file whose path needs no quotes nor '%%'."""
    return b'rem del ' + dos(path) + b'\n'


def dup(path):
    """Later-copy line, likewise."""
    return b'    del ' + dos(path) + b'\n'


def summary(files, kept, size, sizekept):
    return (('\nrem File(s)  %10d       to %10d\n'
             '\nrem Size     %10d bytes to %10d bytes\n'
             'rem            (%7dk)     to   (%7dk)\n')
            % (files, kept, size, sizekept, size // 1024, sizekept // 1024)
            ).encode()


def mkfile(path, size=1, mtime=MTIME, mode=None):
    """A file of size bytes (sparse), mtime in UTC seconds (may be a float)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.truncate(size)
    os.utime(path, (mtime, mtime))
    if mode is not None:
        os.chmod(path, mode)


def show(data):
    return [repr(l) for l in data.split(b'\n')]


class Tally:
    def __init__(self):
        self.passed = self.failed = self.skipped = 0

    def check(self, name, problems, took=None):
        when = '' if took is None else ' (%.1f s)' % took
        if problems:
            self.failed += 1
            print('FAIL %s%s' % (name, when))
            for p in problems:
                print('  ' + p.replace('\n', '\n  '))
        else:
            self.passed += 1
            print('ok   %s%s' % (name, when))

    def skip(self, name, why):
        self.skipped += 1
        print('SKIP %s: %s' % (name, why))

    def finish(self):
        if self.skipped:
            print('%d skipped' % self.skipped)
        print('%d passed, %d failed' % (self.passed, self.failed))
        return 1 if self.failed else 0


def diff(name, want, got):
    """A problem report when want and got differ, else None."""
    if want == got:
        return None
    return '%s differs:\n%s' % (name, '\n'.join(difflib.unified_diff(
        show(want), show(got), 'expected', 'actual', lineterm='')))


def kesp_arg():
    if len(sys.argv) != 2:
        sys.exit('usage: %s build/kesp' % sys.argv[0])
    kesp = os.path.abspath(sys.argv[1])
    if not os.access(kesp, os.X_OK):
        sys.exit('%s: not an executable' % kesp)
    return kesp


class Terminal:
    """One run of a program on a fresh pseudo-terminal, its controlling
    terminal, with standard input and standard error on it. Keys typed
    ahead (pretyped) are in before the program starts. shown() is what the
    terminal shows, for the waits; a subclass may read it otherwise."""

    LIMIT = 60    # seconds before the run is killed
    SETTLE = 0.3  # pause between seeing the prompt and typing the answer
    RETYPE = 3    # seconds without a sign of the answer before typing it again

    def __init__(self, argv, cwd, stdout, env, pretyped=b''):
        self.master, self.slave = os.openpty()
        self.before = termios.tcgetattr(self.slave)  # its settings before the run
        self.screen = b''
        self.deadline = time.monotonic() + self.LIMIT
        if pretyped:
            # The terminal takes input in on its own time: wait for its
            # echo, so that the keys are in before the program starts.
            os.write(self.master, pretyped)
            while not self.screen.endswith(pretyped) and self.alive_for():
                self.read(0.1)
        self.start = time.monotonic()

        def controlling_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(
            argv, cwd=cwd, stdin=self.slave, stdout=stdout, stderr=self.slave,
            env=env, start_new_session=True, preexec_fn=controlling_terminal)

    def alive_for(self):
        return time.monotonic() < self.deadline

    def shown(self):
        return self.screen

    def read(self, timeout):
        """Whatever the terminal shows within timeout seconds."""
        end = min(time.monotonic() + timeout, self.deadline)
        left = end - time.monotonic()
        if left <= 0:
            return
        r, _, _ = select.select([self.master], [], [], left)
        if r:
            try:
                self.screen += os.read(self.master, 65536)
            except OSError:
                pass

    def wait_for(self, what, count=1):
        """True once the terminal has shown what count times (or shows it
        when the program has ended)."""
        while self.shown().count(what) < count:
            if not self.alive_for() or self.proc.poll() is not None:
                self.read(0.2)
                return self.shown().count(what) >= count
            self.read(0.2)
        return True

    def answer(self, key):
        """Types key at the prompt now showing; again when the program
        shows nothing after it (it may have discarded the first as
        type-ahead)."""
        time.sleep(self.SETTLE)
        for _ in range(3):
            before = self.shown()
            os.write(self.master, key)
            end = time.monotonic() + self.RETYPE
            while (self.shown() == before and time.monotonic() < end
                   and self.proc.poll() is None):
                self.read(0.1)
            if self.shown() != before or self.proc.poll() is not None:
                return

    def wait_end(self):
        """The program's status once it ends; killed after LIMIT seconds,
        the status then 'killed'."""
        status = None
        while status is None:
            status = self.proc.poll()
            if status is None:
                if not self.alive_for():
                    self.proc.kill()
                    self.proc.wait()
                    status = 'killed'
                else:
                    self.read(0.05)
        return status

    def close(self):
        os.close(self.master)
        os.close(self.slave)
