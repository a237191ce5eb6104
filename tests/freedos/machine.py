"""A FreeDOS machine under qemu, for the DOS tests: the boot floppy as A:,
the programs and the jobs on a 2.88 MB floppy as B:, FAT images as hard
disks C: and D:,
a sentinel on COM1, keys typed through qemu's monitor at the emulated
keyboard, and the text screen read back from its memory.

The boot floppy is a copy of ../shared/freedos/freedos.img (or the file
that KESP_FREEDOS_IMG names): a FreeDOS kernel and FreeCOM, no HIMEM.
It is a test fixture beside the project, never part of it.
"""

import os
import shutil
import socket
import struct
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
IMAGE = os.environ.get('KESP_FREEDOS_IMG') or os.path.normpath(
    os.path.join(HERE, '..', '..', '..', 'shared', 'freedos', 'freedos.img'))
QEMU = 'qemu-system-i386'
ENV = dict(os.environ, MTOOLS_NO_VFAT='1', MTOOLS_SKIP_CHECK='1', TZ='UTC')

# A hard disk: one FAT partition at sector 63, 16 heads, 63 sectors a
# track, as the BIOS is told; mtools reaches the partition at this offset.
START = 63
HEADS, SECS = 16, 63
OFFSET = START * 512
SCREEN = 0xB8000  # the 80x25 text screen: a character, then its attribute


def missing():
    """Why the machine cannot run here, or None."""
    tools = [t for t in (QEMU, 'mformat', 'mcopy') if shutil.which(t) is None]
    if tools:
        return 'not installed: %s (apt-get install qemu-system-x86 mtools)' % ', '.join(tools)
    if not os.path.exists(IMAGE):
        return 'no FreeDOS boot floppy at %s (set KESP_FREEDOS_IMG)' % IMAGE
    return None


def mtools(*argv):
    p = subprocess.run(list(argv), env=ENV, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode != 0:
        raise RuntimeError('%s: %s' % (' '.join(argv), p.stdout.decode('latin-1')))
    return p.stdout


def hard_disk(fs, disk):
    """Writes DISK: a partition table and the FAT image FS as its one
    partition. Returns the cylinders the BIOS is to report."""
    with open(fs, 'rb') as f:
        data = bytearray(f.read())
    n = len(data) // 512
    struct.pack_into('<HHI', data, 0x18, SECS, HEADS, START)  # geometry, hidden sectors
    data[0x15] = 0xF8  # a fixed disk
    if data[0x26] == 0x29:
        data[0x24] = 0x80  # its BIOS drive number

    def chs(lba):
        c, h, s = lba // (HEADS * SECS), lba // SECS % HEADS, lba % SECS + 1
        return bytes([h, (c >> 2 & 0xC0) | s, c & 0xFF])

    # FAT12 below 16 MiB, else FAT16 (type 06h for one of 32 MiB and more).
    kind = 0x01 if n < 32768 else 0x04 if n < 65536 else 0x06
    mbr = bytearray(512)
    mbr[446:462] = (bytes([0x80]) + chs(START) + bytes([kind]) + chs(START + n - 1)
                    + struct.pack('<II', START, n))
    mbr[510:512] = b'\x55\xaa'
    cyls = -(-(START + n) // (HEADS * SECS))
    with open(disk, 'wb') as f:
        f.write(bytes(mbr) + bytes(512 * (START - 1)) + bytes(data))
        f.truncate(cyls * HEADS * SECS * 512)
    return cyls


def partitioned(path):
    """Whether the image is a whole hard disk (a partition table at 16
    heads, 63 sectors, the partition at sector 63) rather than a FAT image,
    whose first byte is a jump."""
    with open(path, 'rb') as f:
        head = f.read(512)
    return head[0] not in (0xEB, 0xE9) and head[510:512] == b'\x55\xaa'


def disk_fs(disk, fs):
    """The partition of DISK back as a plain FAT image FS."""
    with open(disk, 'rb') as f:
        f.seek(OFFSET)
        data = f.read()
    with open(fs, 'wb') as f:
        f.write(data)


class Monitor:
    """qemu's human monitor on a Unix socket."""

    def __init__(self, path, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        self.sock.settimeout(timeout)
        self.read()

    def read(self):
        buf = b''
        while not buf.endswith(b'(qemu) '):
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError('qemu monitor closed')
            buf += chunk
        return buf

    def cmd(self, line):
        self.sock.sendall(line.encode() + b'\n')
        return self.read()

    def close(self):
        self.sock.close()


# qemu's names of the keys a case types, by character.
_NAMES = {'\r': 'ret', ' ': 'spc', '\x1b': 'esc', '\t': 'tab', '\x08': 'backspace',
          '-': 'minus', '=': 'equal', '[': 'bracket_left', ']': 'bracket_right',
          ';': 'semicolon', "'": 'apostrophe', '`': 'grave_accent',
          '\\': 'backslash', ',': 'comma', '.': 'dot', '/': 'slash'}


def key_name(word):
    """qemu's name for the key of a BIOS key word (scan code, character)."""
    c = chr(word & 0xFF)
    if c in _NAMES:
        return _NAMES[c]
    if 'a' <= c <= 'z' or '0' <= c <= '9':
        return c
    if 'A' <= c <= 'Z':
        return 'shift-' + c.lower()
    if 1 <= ord(c) <= 26:
        return 'ctrl-' + chr(ord(c) + 96)
    raise ValueError('no key for %04X' % word)


class Machine:
    """One boot of FreeDOS. tmp: a folder of its own; disks: {letter: FAT
    image, or a whole hard disk image (partitioned())} for C: and D:; files: paths of the files put on B:; autoexec:
    the boot's batch lines; folders: names of folders made on B:, each
    holding a file; bootfiles: (DIR/NAME, path) of files put on A:, which
    bootro makes write-protected."""

    def __init__(self, tmp, disks, files, autoexec, folders=(), bootfiles=(), bootro=False):
        self.tmp = tmp
        self.boot = os.path.join(tmp, 'boot.img')
        shutil.copy(IMAGE, self.boot)
        bat = os.path.join(tmp, 'AUTOEXEC.BAT')
        with open(bat, 'wb') as f:
            f.write(('\r\n'.join(['@ECHO OFF'] + autoexec) + '\r\n').encode('latin-1'))
        mtools('mcopy', '-o', '-i', self.boot, bat, '::AUTOEXEC.BAT')
        for name, path in bootfiles:  # NAME (DIR/FILE) on A: from PATH
            if '/' in name:
                mtools('mmd', '-D', 'o', '-i', self.boot, '::' + name.rsplit('/', 1)[0])
            mtools('mcopy', '-o', '-m', '-i', self.boot, path, '::' + name)
        self.tools = os.path.join(tmp, 'tools.img')
        mtools('mformat', '-C', '-f', '2880', '-i', self.tools, '::')
        if files:
            mtools('mcopy', '-o', '-i', self.tools, *sorted(files), '::')
        for name in folders:  # folders of B:, read from the disk when listed
            mtools('mmd', '-i', self.tools, '::' + name)
            mtools('mcopy', '-o', '-i', self.tools, bat, '::%s/A.BAT' % name)
        self.disks = {}
        argv = [QEMU, '-display', 'none', '-m', '16', '-boot', 'a', '-no-reboot',
                '-global', 'isa-fdc.fdtypeB=288',
                '-drive', 'file=%s,format=raw,if=floppy,index=0%s'
                % (self.boot, ',readonly=on' if bootro else ''),
                '-drive', 'file=%s,format=raw,if=floppy,index=1' % self.tools]
        units = {'C': 0, 'D': 1}
        for letter, fs in sorted(disks.items()):
            if partitioned(fs):
                disk = fs
                cyls = os.path.getsize(fs) // (HEADS * SECS * 512)
            else:
                disk = os.path.join(tmp, letter + '.disk')
                cyls = hard_disk(fs, disk)
                self.disks[letter] = (fs, disk)
            argv += ['-drive', 'file=%s,format=raw,if=none,id=%s' % (disk, letter),
                     '-device', 'ide-hd,drive=%s,bus=ide.0,unit=%d,cyls=%d,heads=%d,secs=%d'
                     % (letter, units[letter], cyls, HEADS, SECS)]
        self.serial = os.path.join(tmp, 'com1.txt')
        self.sock = os.path.join(tmp, 'mon.sock')
        for old in (self.serial, self.sock):  # an earlier boot's, in the same folder
            if os.path.lexists(old):
                os.remove(old)
        argv += ['-serial', 'file:' + self.serial,
                 '-monitor', 'unix:%s,server,nowait' % self.sock]
        self.log = open(os.path.join(tmp, 'qemu.log'), 'wb')
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.mon = None

    def monitor(self):
        if self.mon is None:
            self.mon = Monitor(self.sock)
        return self.mon

    def com1(self):
        try:
            with open(self.serial, 'rb') as f:
                return f.read()
        except OSError:
            return b''

    def screen(self):
        """The text screen, a string a row, blanks at the ends kept."""
        path = os.path.join(self.tmp, 'screen.bin')
        self.monitor().cmd('pmemsave %d 4000 "%s"' % (SCREEN, path))
        with open(path, 'rb') as f:
            data = f.read()
        return [data[r * 160:(r + 1) * 160:2].decode('cp437') for r in range(25)]

    def sendkey(self, name):
        self.monitor().cmd('sendkey %s' % name)

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        """Ends qemu; its writes are in the image files once it has gone.
        With KESP_FREEDOS_SCREEN set, the screen goes to standard error
        first, for a run that went wrong."""
        if os.environ.get('KESP_FREEDOS_SCREEN') and self.running():
            import sys
            sys.stderr.write('\n'.join(r.rstrip() for r in self.screen()) + '\n')
        if self.mon is not None:
            try:
                self.mon.cmd('quit')
            except OSError:
                pass
            self.mon.close()
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        for letter, (fs, disk) in self.disks.items():
            disk_fs(disk, fs)

    def fetch(self, name, dest):
        """A file of B: copied out to DEST; False, and no DEST, when it is
        missing."""
        if os.path.exists(dest):
            os.remove(dest)
        p = subprocess.run(['mcopy', '-n', '-o', '-i', self.tools, '::' + name, dest],
                           env=ENV, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return p.returncode == 0
