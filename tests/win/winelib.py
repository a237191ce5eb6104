"""Wine for the tests: one base prefix per build folder, made once, and a
light prefix per run that borrows it with drives of its own.

Making a prefix takes seconds; a run's own prefix copies only the base's
registry and maps its drives (dosdevices/x: -> a host directory), which
takes a fraction of one. Its wineserver is stopped when the run is done.
"""

import contextlib
import fcntl
import os
import shutil
import subprocess
import tempfile


class NoWine(Exception):
    """Wine is missing or cannot make a prefix: the caller skips."""


def wine():
    path = shutil.which('wine') or shutil.which('wine64')
    if not path:
        raise NoWine('not installed: wine (apt-get install wine wine64)')
    return path


def env_for(prefix):
    env = dict(os.environ)
    env.update(WINEPREFIX=prefix, WINEDEBUG='-all', WINEDLLOVERRIDES='mscoree,mshtml=',
               DISPLAY='', WAYLAND_DISPLAY='')
    return env


def base_prefix(folder):
    """The shared prefix under folder (the build folder), made on first use;
    concurrent callers wait for the first."""
    folder = os.path.abspath(folder)
    base = os.path.join(folder, 'wine-base')
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, 'wine-base.lock'), 'w') as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(base, '.kesp-ready')):
            shutil.rmtree(base, ignore_errors=True)
            r = subprocess.run([wine(), 'wineboot', '-i'], env=env_for(base),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=300)
            subprocess.run(['wineserver', '-w'], env=env_for(base), timeout=120)
            if r.returncode != 0 or not os.path.isdir(os.path.join(base, 'drive_c', 'windows')):
                raise NoWine('wineboot could not make a prefix: %s'
                             % r.stdout.decode(errors='replace')[-500:])
            open(os.path.join(base, '.kesp-ready'), 'w').close()
    return base


def japanese(folder):
    """The environment of a Japanese locale, in which Wine's OEM code page
    is 932 (Shift-JIS). Wine reads Unix names in the locale's UTF-8 only
    when the system has the locale, so it is compiled into folder once;
    None when localedef cannot."""
    folder = os.path.abspath(folder)
    loc = os.path.join(folder, 'locale')
    os.makedirs(loc, exist_ok=True)
    name = 'ja_JP.UTF-8'
    with open(os.path.join(folder, 'locale.lock'), 'w') as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(loc, '.kesp-ready')):
            if not shutil.which('localedef'):
                return None
            r = subprocess.run(['localedef', '-i', 'ja_JP', '-f', 'UTF-8', os.path.join(loc, name)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # 1 is a warning only; the locale is there.
            if r.returncode not in (0, 1) or not os.path.isdir(os.path.join(loc, name)):
                return None
            open(os.path.join(loc, '.kesp-ready'), 'w').close()
    return {'LOCPATH': loc, 'LC_ALL': name, 'LANG': name}


@contextlib.contextmanager
def prefix(folder, drives, zroot=True, as_user=()):
    """A run's prefix: drives maps letters to host directories; C: is the
    base's own unless drives names it, Z: is / unless zroot is false.
    as_user is the command the runs will start under (root without its way
    past file permissions), which Wine's server must run under as well."""
    wine()
    folder = os.path.abspath(folder)
    base = base_prefix(folder)
    top = tempfile.mkdtemp(prefix='wine-', dir=folder)
    try:
        for f in ('system.reg', 'user.reg', 'userdef.reg', '.update-timestamp'):
            shutil.copy(os.path.join(base, f), top)
        dev = os.path.join(top, 'dosdevices')
        os.mkdir(dev)
        os.symlink(os.path.join(base, 'drive_c'), os.path.join(top, 'drive_c'))
        maps = {'c': os.path.join(top, 'drive_c')}
        if zroot:
            maps['z'] = '/'
        for letter, where in drives.items():
            maps[letter.lower()] = os.path.abspath(where)
        for letter, where in maps.items():
            os.symlink(where, os.path.join(dev, letter + ':'))
        # Wine's own processes (its server, services, device drivers) start
        # with the first program and take its standard streams: start them
        # here, on /dev/null and kept running, so that what they print
        # never mixes with a program's output under test.
        env = env_for(top)
        null = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
        server = shutil.which('wineserver')
        if server:
            subprocess.run(list(as_user) + [server, '-p'], env=env, timeout=60, **null)
        subprocess.run(list(as_user) + [wine(), 'cmd', '/c', 'exit'], env=env,
                       timeout=120, **null)
        yield top
    finally:
        server = shutil.which('wineserver')
        if server:
            subprocess.run([server, '-k'], env=env_for(top), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(top, ignore_errors=True)


def run(top, argv, cwd, stdin=subprocess.DEVNULL, timeout=120, extra_env=None):
    """Runs a Windows program (argv[0] a host path or a Windows command such
    as cmd) in the prefix top; returns the CompletedProcess with bytes.
    Output goes through files: Wine's own processes, which outlive the
    program for a while, would hold a pipe open."""
    env = env_for(top)
    if extra_env:
        env.update(extra_env)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.run([wine()] + list(argv), cwd=cwd, env=env, stdin=stdin,
                           stdout=out, stderr=err, timeout=timeout)
        out.seek(0)
        err.seek(0)
        p.stdout, p.stderr = out.read(), err.read()
    return p


if __name__ == '__main__':
    # Makes the shared prefix in the folder given, once, before the tests
    # that borrow it; 77 (skipped) without Wine.
    import sys
    try:
        base_prefix(sys.argv[1])
    except NoWine as e:
        print('SKIP: %s' % e)
        sys.exit(77)
