"""Network shares and FUSE file systems for the tests, each started for a
block and always stopped after it: an sshd of the test's own on 127.0.0.1,
sshfs mounts over it, bindfs, and the tests' case-folding file system.
Each raises Skipped when it cannot be had here."""

import contextlib
import os
import pwd
import shutil
import signal
import socket
import subprocess
import time
from collections import namedtuple

from hostlib import Skipped

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = '/usr/bin/python3'  # Debian's, which has fusepy
WAIT = 10  # seconds for a server or a mount to come up

Server = namedtuple('Server', 'port key user')


def need(prog, package):
    """The program's path, or Skipped."""
    path = shutil.which(prog, path=os.environ.get('PATH', '') + ':/usr/sbin:/sbin')
    if not path:
        raise Skipped('no %s (Debian package %s)' % (prog, package))
    return path


def need_fuse():
    if os.geteuid() != 0:
        raise Skipped('not root: no FUSE mount of the tests\' own')
    if not os.path.exists('/dev/fuse'):
        raise Skipped('no /dev/fuse')


def tail(log):
    try:
        with open(log, errors='replace') as f:
            lines = [l.strip() for l in f if l.strip()]
    except OSError:
        lines = []
    return lines[-1] if lines else 'no message'


@contextlib.contextmanager
def started(argv, log, ready, what, grace=0):
    """argv running in the background (its output to log) for the block,
    once ready() holds; after it, given grace seconds to end, then
    stopped by SIGTERM, then SIGKILL."""
    with open(log, 'ab') as out:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                start_new_session=True)
    try:
        end = time.monotonic() + WAIT
        while not ready():
            if proc.poll() is not None:
                raise Skipped('%s ended with status %d: %s' % (what, proc.returncode, tail(log)))
            if time.monotonic() > end:
                raise Skipped('%s not ready after %d s: %s' % (what, WAIT, tail(log)))
            time.sleep(0.02)
        yield proc
    finally:
        with contextlib.suppress(subprocess.TimeoutExpired):
            proc.wait(grace)
        for sig in (signal.SIGTERM, signal.SIGKILL):
            if proc.poll() is not None:
                break
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, sig)
            with contextlib.suppress(subprocess.TimeoutExpired):
                proc.wait(5)
        proc.wait()


def in_mount_table(mnt):
    with open('/proc/self/mountinfo') as f:
        return any(l.split()[4] == mnt for l in f)


@contextlib.contextmanager
def fuse_mount(argv, mnt, what):
    """A FUSE file system run in the foreground by argv, mounted at mnt
    for the block; unmounted after it (lazily when busy, or when its
    server is gone), then its process ended."""
    need_fuse()
    mnt = os.path.realpath(mnt)
    os.makedirs(mnt, exist_ok=True)
    log = mnt + '.log'
    try:
        # Unmounted, the server ends by itself: it has a moment for that.
        with started(argv, log, lambda: os.path.ismount(mnt), what, grace=5):
            try:
                yield mnt
            finally:
                if subprocess.run(['fusermount', '-u', mnt], capture_output=True).returncode:
                    subprocess.run(['umount', '-l', mnt], capture_output=True)
    finally:
        if in_mount_table(mnt):
            subprocess.run(['umount', '-l', mnt], capture_output=True)


def answers_ssh(port):
    try:
        with socket.create_connection(('127.0.0.1', port), timeout=1) as s:
            return s.recv(4).startswith(b'SSH-')
    except OSError:
        return False


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


SSHD_CONFIG = '''ListenAddress 127.0.0.1
Port {port}
HostKey {dir}/host_key
AuthorizedKeysFile {dir}/authorized_keys
StrictModes no
PermitRootLogin yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PidFile none
Subsystem sftp internal-sftp
'''


@contextlib.contextmanager
def sshd(top):
    """An sshd of the test's own on 127.0.0.1, with its own port, host key
    and client key under top; yields what sshfs needs."""
    if os.geteuid() != 0:
        raise Skipped('not root: no sshd of the tests\' own')
    prog = need('sshd', 'openssh-server')
    keygen = need('ssh-keygen', 'openssh-client')
    d = os.path.join(top, 'sshd')
    os.makedirs(d)
    for key in ('host_key', 'client_key'):
        subprocess.run([keygen, '-q', '-t', 'ed25519', '-N', '', '-f', os.path.join(d, key)],
                       check=True, stdin=subprocess.DEVNULL)
    shutil.copy(os.path.join(d, 'client_key.pub'), os.path.join(d, 'authorized_keys'))
    os.makedirs('/run/sshd', mode=0o755, exist_ok=True)  # its privilege separation directory
    port = free_port()
    config = os.path.join(d, 'sshd_config')
    with open(config, 'w') as f:
        f.write(SSHD_CONFIG.format(port=port, dir=d))
    with started([prog, '-D', '-e', '-f', config], os.path.join(d, 'log'),
                 lambda: answers_ssh(port), 'sshd'):
        yield Server(port, os.path.join(d, 'client_key'), pwd.getpwuid(os.geteuid()).pw_name)


def sshfs(server, remote_dir, mnt):
    """remote_dir served by server, mounted at mnt by sshfs for the block."""
    opts = ('IdentityFile=%s,port=%d,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,'
            'BatchMode=yes,ConnectTimeout=%d,LogLevel=ERROR' % (server.key, server.port, WAIT))
    return fuse_mount([need('sshfs', 'sshfs'), '-f', '-F', '/dev/null', '-o', opts,
                       '%s@127.0.0.1:%s' % (server.user, remote_dir), mnt], mnt, 'sshfs')


def bindfs(src, mnt):
    """src seen again at mnt through bindfs for the block."""
    return fuse_mount([need('bindfs', 'bindfs'), '-f', src, mnt], mnt, 'bindfs')


def casefold(src, mnt):
    """src seen at mnt through the tests' case-folding file system."""
    if not os.access(PYTHON, os.X_OK) or subprocess.run(
            [PYTHON, '-c', 'import fusepy'], capture_output=True).returncode != 0:
        raise Skipped('no fusepy for %s (Debian package python3-fusepy)' % PYTHON)
    return fuse_mount([PYTHON, os.path.join(HERE, 'casefold.py'), src, mnt], mnt,
                      'the case-folding file system')
