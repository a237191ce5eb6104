"""Golden-case runner for the DOS build: runs KESP.COM, or KESPCHK.COM for
a case that says `run kespchk`, under DOSBox.

golden.py --build dos loads this module and calls run(case, program). Each
drive of the fixture becomes a FAT12 floppy image (fatimg.py); the program
(copied as KESP.COM) and the launcher RUN.COM (built beside it) sit in a
host folder mounted as Y:. RUN.COM runs the program with its standard
output and standard error in files on Y: and records the exit status, the
current drive and every drive's current directory. For kespchk the files
hold their bytes; for kesp only those the case spells out.

Keys: RUN.COM types a case's `key` lines at the program's key polls (those
of the first poll ahead of the start) and each `answer` once the program
reads it (feed.cpp). DOSBox reads a typed Ctrl-C as a key, never as a
break (breaktest.py): for a Ctrl-C answer RUN.COM takes the break at the
read as DOS does, "^C" and INT 23h, so that the program's handler runs. A directory that cannot be entered (`noenter`) gets
a plain file of its name just ahead of its entry, which DOSBox's change of
directory finds first and refuses.

Cases the images or DOSBox cannot express raise golden.Skip.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
import fatimg  # noqa: E402


import golden  # noqa: E402  (golden.py registers itself under this name)
from checks import Tally  # noqa: E402,F401  (the DOSBox tests' tally)

import fixture  # noqa: E402  (the fixture lines' reader, beside golden.py)

Skip = golden.Skip

TIMEOUT = 60   # seconds per DOSBox run, killed after (it ignores SIGTERM)
KEYTIMEOUT = 20  # a run with answers: one that waits for a key never ends
TOOLS = 'Y'    # drive of the host folder with the programs and the output
DEL_HIDDEN = True  # the shell's DEL deletes a hidden file

CONF = """\
[sdl]
output=surface
[dosbox]
memsize=16
[mixer]
nosound=true
[midi]
mpu401=none
[speaker]
pcspeaker=false
[cpu]
core=normal
cycles=max
[autoexec]
"""


def need_tools():
    missing = [t for t in ('dosbox', 'mformat', 'mmd', 'mcopy')
               if shutil.which(t) is None]
    if missing:
        raise Skip('not installed: %s (apt-get install dosbox mtools)'
                   % ', '.join(missing))


def dosbox(autoexec, tmp, timeout=TIMEOUT, conf=None):
    """Runs DOSBox headless with these autoexec lines (exit is added).
    conf: settings over CONF's, such as {'xms': False, 'cycles': 'auto'}.
    Returns None, or a reason string when it did not finish."""
    sections = {'xms': 'dos', 'ems': 'dos', 'umb': 'dos', 'cycles': 'cpu',
                'core': 'cpu', 'memsize': 'dosbox', 'machine': 'dosbox'}
    extra = ''.join('[%s]\n%s=%s\n' % (sections[k], k, str(v).lower()
                                       if isinstance(v, bool) else v)
                    for k, v in sorted((conf or {}).items()))
    # A section met again sets only what it names; autoexec stays last.
    text = CONF.replace('[autoexec]\n', extra + '[autoexec]\n')
    conf = os.path.join(tmp, 'dosbox.conf')
    with open(conf, 'w', encoding='latin-1') as f:
        f.write(text + '\n'.join(autoexec + ['exit']) + '\n')
    home = os.path.join(tmp, 'home')
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, HOME=home, SDL_VIDEODRIVER='dummy',
               SDL_AUDIODRIVER='dummy', XDG_CONFIG_HOME=home)
    try:
        p = subprocess.run(['timeout', '-s', 'KILL', str(timeout), 'dosbox',
                            '-conf', conf, '-noconsole'],
                           env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    except OSError as e:
        return 'cannot start dosbox: %s' % e
    if p.returncode == -9 or p.returncode == 137:
        return 'timeout after %d s (DOSBox killed)' % timeout
    if p.returncode != 0:
        return 'dosbox exited with %d: %s' % (
            p.returncode, p.stdout.decode('latin-1')[-500:])
    return None


def mount_lines(drives, tmp, tools):
    lines = ['mount %s %s' % (TOOLS.lower(), tools)]
    for d in drives:
        lines.append('imgmount %s %s -t floppy'
                     % (d.lower(), os.path.join(tmp, d + '.img')))
    return lines


# --- fixture ---------------------------------------------------------------

# Bytes no DOS command writes in a name but a tool that writes the
# directory entry can: the image gets them through a stand-in.
_WRITTEN = re.compile(rb'^[A-Z0-9 ,;=!#$%&\'()\-@^_`{}~]{1,8}(\.[A-Z0-9 ,;=!#$%&\'()\-@^_`{}~]{1,3})?$')
_PLAIN = re.compile(rb'^[A-Z0-9!#$%&\'()\-@^_`{}~]{1,8}(\.[A-Z0-9!#$%&\'()\-@^_`{}~]{1,3})?$')


# What DOSBox 0.74 gets wrong, as the Skip reasons of the cases it cannot
# run; another DOS's runner passes its own (None where that DOS does right).
QUIRKS = {
    'rawdir': 'DOSBox 0.74 refuses bytes 80h and above in a path it changes '
              'into (its own CD and MD as well)',
    'dbcs5c': 'DOSBox takes the 5Ch second byte of a double-byte name for a '
              'separator in a path it looks up',
    'onefat': 'DOSBox 0.74 reads one image\'s chains through another\'s FAT',
}


def check_name(name, isdir, quirks=QUIRKS):
    """Skip for a name the images or this DOS cannot carry."""
    base, _, ext = name.partition(b'.')
    if not 1 <= len(base) <= 8 or len(ext) > 3 or base.endswith(b' ') or ext.endswith(b' '):
        raise Skip('%s is no 8.3 name' % golden.escape(name))
    raw = any(b >= 0x80 for b in name)
    if raw and isdir and quirks['rawdir']:
        raise Skip('directory %s: %s' % (golden.escape(name), quirks['rawdir']))
    if isdir and name != name.upper():
        raise Skip('lower-case directory name %s: DOS upper-cases the path '
                   'it enters' % golden.escape(name))
    if not raw and not _PLAIN.match(name.upper()) and not _WRITTEN.match(name.upper()):
        raise Skip('%s is no plain 8.3 name' % golden.escape(name))


CLUSTER = 512       # bytes, on a 1.44 MB floppy
FLOPPY = 2847       # its clusters for files and directories


def file_bytes(content, whole):
    """The bytes written for a file of fixture.Entry's content: its data when
    the case gives them; when whole (kespchk reads files), size bytes of
    fill, the last one last; else none, find first reporting the size that
    the entry claims."""
    size, data, fill, last = content
    if data is not None:
        return data
    if not whole or size == 0:
        return b''
    return bytes([fill]) * (size - 1) + bytes([last])


def written(content, whole):
    """How many bytes file_bytes() writes, without making them."""
    size, data, _, _ = content
    return len(data) if data is not None else size if whole else 0


def check_disks(fx):
    """Skip for files that no floppy image holds, or that DOSBox would read
    wrong (quirk onefat): it keeps one FAT sector for all its images, so
    once a file or directory of more than one cluster has been read on one
    image, such a file on another is read along the first image's chain."""
    clusters = {d: 0 for d in fx['drives']}
    fat = set()     # drives whose FAT a read follows
    entries = {}    # (drive, directory names) -> entries in it
    for op, drive, names, e in fx['entries']:
        n = written(e.content, fx['contents']) if op == 'f' else CLUSTER
        clusters[drive] += max(1, -(-n // CLUSTER))
        if n > CLUSTER:
            fat.add(drive)
        key = (drive, tuple(names[:-1]))
        entries[key] = entries.get(key, 0) + 1
        if key[1] and entries[key] + 2 > CLUSTER // 32:  # "." and ".." too
            fat.add(drive)
    for d, n in sorted(clusters.items()):
        if n > FLOPPY:
            raise Skip('drive %s: %d clusters of files, more than a floppy '
                       'image holds' % (d, n))
    if fx['contents'] and len(fat) > 1 and fx['quirks']['onefat']:
        raise Skip('files or directories of more than one cluster on drives '
                   '%s: %s' % (' '.join(sorted(fat)), fx['quirks']['onefat']))


def check_names(e, quirks):
    """Skip for a name of a fixture.Entry that the images or this DOS cannot
    carry."""
    for i, n in enumerate(e.names):
        check_name(n, e.isdir or i < len(e.names) - 1, quirks)


BREAK = 0xFFFF      # the answer RUN.COM takes as a break at the read
TWIN = b'\xfftwin:'  # marks the file made to stand before a directory DOSBox must not enter

# BIOS scan codes of the keys a case can type, by character (US layout).
_SCANS = dict(zip('1234567890-=', range(0x02, 0x0E)))
_SCANS.update(zip('qwertyuiop[]', range(0x10, 0x1C)))
_SCANS.update(zip("asdfghjkl;'`", range(0x1E, 0x2A)))
_SCANS.update(zip('\\zxcvbnm,./', range(0x2B, 0x36)))
_SCANS.update({'\r': 0x1C, ' ': 0x39, '\x03': 0x2E, '\x1b': 0x01, '\t': 0x0F,
               '\x08': 0x0E})


def key_word(token):
    """A case's key (fixture.key_byte()) as the BIOS keyboard buffer holds
    it: scan code and character."""
    try:
        c = fixture.key_byte(token)
    except fixture.BadValue:
        raise golden.CaseError('key %r: one character, enter, ctrl-c, space '
                               'or \\xHH' % token) from None
    shifted = dict(zip('!@#$%^&*()_+{}:"~|<>?', '1234567890-=[];\'`\\,./'))
    ch = chr(c).lower()
    scan = _SCANS.get(shifted.get(ch, ch), 0)
    return scan << 8 | c


# The directives that no DOS run of the harness can express, and why; a
# fail line's reasons by what fails.
NODOS = {
    'farmem': 'DOS gives the program the memory it has free, not a block of '
              'a size chosen (memtest.py and chkmem.py run out of real memory '
              'instead)',
    'xmsfail': 'DOS offers no way to make the driver fail',
    'touch': 'no other program writes a file during a DOS run',
    'break': 'the sim counts the calls of its own services; KESP.COM\'s '
             'runtime makes others (start-up, output), so the Nth call is '
             'another moment under a DOS',
    'mount': 'the drives are floppy images here (tests/dosbox/probetest.py '
             'mounts one folder twice)',
    'console': 'standard error goes to a file under the harness',
    'outcap': 'a disk of any size in bytes exists only in the sim '
              '(tests/dosbox/fulldisk.py fills a floppy)',
}
NOFAIL = {
    'dtaset': 'DOS never fails set DTA',
    'heap': 'the program\'s own heap fails only when full',
    'open': 'nothing on a FAT image makes DOS refuse to open a file it finds',
}


def parse_fixture(case, ctrlc=False, quirks=QUIRKS):
    """{'drives': [...], 'current': 'C', 'cwd': {...}, 'entries': [...],
    'contents': bool}, drives as str, names as bytes; an entry is (op,
    drive, names, fixture.Entry), the `--- file` blocks f entries after the
    rest. Files get their bytes where the program reads them (contents):
    kespchk. Skip for what the images and DOSBox cannot express."""
    read = fixture.read(case['fixture'], case.get('files', []), case.get('path'))
    fx = {'drives': [d.decode() for d in read.drives], 'current': None,
          'cwd': {}, 'entries': [],
          'contents': case.get('program') == 'kespchk', 'keys': [], 'answers': [],
          'quirks': quirks}
    for item in read.items:
        op = item.name
        if op == 'key':
            fx['keys'] += [(item.poll, key_word(k)) for k in item.args[1:]]
            continue
        if op == 'answer':
            # DOSBox reads a typed Ctrl-C as the key 03h, never as a break
            # (breaktest.py): RUN.COM takes the break itself, as DOS does,
            # unless the Ctrl-C is to be typed (ctrlc).
            fx['answers'] += [BREAK if k == 'ctrl-c' and not ctrlc else key_word(k)
                              for k in item.args]
            continue
        if op == 'fail':
            raise Skip('fail %s: %s' % (item.what, NOFAIL.get(
                item.what, 'an injected failure')))
        if op in NODOS:
            raise Skip('%s: %s' % (op, NODOS[op]))
        if op == 'xms':
            # DOSBox's own driver has what memsize leaves (15 MiB): a case
            # that needs no more, and names no largest block, runs on it.
            if item.largest is not None or item.kib > 15 * 1024:
                raise Skip('xms: DOSBox\'s own driver has what memsize leaves, '
                           'not the sizes a case names')
            continue
        if op == 'current':
            fx['current'] = item.drive.decode()
        elif op == 'cwd':
            if '\\x' in item.word:
                raise Skip('raw bytes in a starting directory')
            fx['cwd'][item.drive.decode()] = item.word
        elif op in ('d', 'f'):
            if item.nomake:
                raise Skip('nomake: a folder where no file can be made '
                           'exists only in the sim')
            drive = item.drive.decode()
            if item.noenter:
                # DOSBox enters any directory entry; a file of the same name
                # just ahead of it is what its change of directory finds
                # first, and refuses as no directory.
                check_names(item, quirks)
                names = item.names[:-1] + [TWIN + item.names[-1]]
                twin = fixture.Entry('f', item.line, item.word, item.path,
                                     item.drive, names)
                twin.content = (0, None, 0, None)
                fx['entries'].append(('f', drive, names, twin))
            path = item.path
            if fx['contents'] and quirks.get('rawpath') and any(b >= 0x80 for b in path):
                raise Skip(quirks['rawpath'])
            if fx['contents'] and quirks['dbcs5c'] and any(
                    golden.islead(a) and b == 0x5C for a, b in zip(path, path[1:])):
                raise Skip(quirks['dbcs5c'])
            check_names(item, quirks)
            fx['entries'].append((op, drive, item.names, item))
    if TOOLS in fx['drives']:
        raise Skip('drive %s is the harness drive' % TOOLS)
    for e in read.files:
        check_names(e, quirks)
        fx['entries'].append(('f', e.drive.decode(), e.names, e))
    check_disks(fx)
    fx['current'] = fx['current'] or fx['drives'][0]
    return fx


def entry_meta(op, e):
    """(attr, date, time, size) words of an entry (a fixture.Entry)."""
    return e.attr, e.date, e.time, e.content[0] if op == 'f' else 0


class Namer:
    """mtools names for the fixture's names: plain upper-case names stand
    for themselves; a lower-case or raw-byte name gets a stand-in, and its
    own bytes are written into the entry at the end."""

    def __init__(self):
        self.map = {}    # (drive, raw names) -> stand-in names
        self.used = set()
        self.count = 0

    def names(self, drive, raw):
        key = (drive, tuple(raw))
        if key in self.map:
            return self.map[key]
        parent = self.names(drive, raw[:-1]) if len(raw) > 1 else []
        n = raw[-1]
        if _PLAIN.match(n):
            mine = n.decode('ascii')
        else:
            mine = n.upper().decode('ascii') if n.isascii() and _PLAIN.match(n.upper()) else ''
            while not mine or (drive, tuple(parent), mine) in self.used:
                self.count += 1
                mine = 'Q%07d' % self.count
        self.used.add((drive, tuple(parent), mine))
        self.map[key] = parent + [mine]
        return self.map[key]


def build_images(fx, tmp):
    """One floppy image per drive, entries created in fixture order."""
    imgs = {}
    for d in fx['drives']:
        imgs[d] = fatimg.Image(os.path.join(tmp, d + '.img'))
    namer = Namer()
    for op, drive, names, e in fx['entries']:
        img = imgs[drive]
        # Missing parents become plain directories at this point.
        for i in range(1, len(names)):
            img.mkdir(namer.names(drive, names[:i]))
        if op == 'd':
            img.mkdir(namer.names(drive, names))
        else:
            img.addfile(namer.names(drive, names),
                        file_bytes(e.content, fx['contents']))
    # The words last, once mtools is done with the images.
    for op, drive, names, e in fx['entries']:
        attr, date, time, size = entry_meta(op, e)
        imgs[drive].patch(namer.names(drive, names), attr=attr, date=date,
                          time=time, size=size)
    # Then the names mtools could not write, deepest first, so that every
    # stand-in is still found by the path of stand-ins.
    for (drive, raw), mine in sorted(namer.map.items(),
                                     key=lambda kv: -len(kv[0][1])):
        if raw[-1].decode('latin-1') != mine[-1]:
            imgs[drive].patch(mine, name=raw[-1][len(TWIN):]
                              if raw[-1].startswith(TWIN) else raw[-1])
    return imgs


# --- run -------------------------------------------------------------------

def command_tail(args):
    parts = []
    for a in args:
        if b'"' in a:
            raise Skip('a double quote in an argument cannot be passed')
        if not a or b' ' in a or b'\t' in a:
            a = b'"' + a + b'"'
        parts.append(a)
    tail = b' ' + b' '.join(parts) if parts else b''
    if len(tail) > 126:
        raise Skip('command tail longer than 126 bytes')
    if b'\r' in tail or b'\n' in tail:
        raise Skip('line break in an argument')
    return tail


def runcom_path(kesp):
    """RUN.COM, built beside KESP.COM."""
    run = os.path.join(os.path.dirname(os.path.abspath(kesp)), 'RUN.COM')
    if not os.path.exists(run):
        raise Skip('RUN.COM not built beside %s' % kesp)
    return run


def launcher(program, need=None):
    """RUN.COM beside program, once the emulator and mtools are there (need:
    the runner's own check, dosbox's by default); None, after saying why,
    when they are not (the test is then skipped)."""
    try:
        (need or need_tools)()
        return runcom_path(program)
    except Skip as e:
        print('SKIP: %s' % e)
        return None


def read_state(path):
    """(status or None, state dict, extra lines) from RUN.COM's state file."""
    if not os.path.exists(path):
        return None, None, ['no state file']
    with open(path, 'rb') as f:
        data = f.read()
    status = None
    nums = {b'free': None, b'xmsfree': None, b'xmsafter': None}
    notes = []
    for line in data.split(b'\n'):
        parts = line.split()
        if len(parts) == 2 and parts[0] == b'status':
            status = int(parts[1])
        elif len(parts) == 2 and parts[0] in nums:
            nums[parts[0]] = int(parts[1])
        elif parts and parts[0] == b'error':
            notes.append(line.strip().decode('latin-1'))
    state = golden.parse_state(data)
    state['free'] = nums[b'free']  # paragraphs free for the program
    # KiB of extended memory free before the program and after it; None
    # without an XMS driver.
    state['xmsfree'] = nums[b'xmsfree']
    state['xmsafter'] = nums[b'xmsafter']
    # Blocks still held at the end, as far as the free memory tells.
    if state['xmsfree'] is not None and state['xmsafter'] is not None:
        state['xms'] = 0 if state['xmsafter'] == state['xmsfree'] else 1
    return status, state, notes


def readfile(path):
    if not os.path.exists(path):
        return b''
    with open(path, 'rb') as f:
        return f.read()


def tools_dir(tmp, kesp, runcom, kespchk=None):
    """The host folder mounted as the harness drive, with RUN.COM in it,
    and KESP.COM and KESPCHK.COM where given."""
    tools = os.path.join(tmp, 'y')
    os.mkdir(tools)
    if kesp:
        shutil.copy(kesp, os.path.join(tools, 'KESP.COM'))
    shutil.copy(runcom, os.path.join(tools, 'RUN.COM'))
    if kespchk:
        shutil.copy(kespchk, os.path.join(tools, 'KESPCHK.COM'))
    return tools


def image_file(img, path):
    """The bytes of the file at PATH (DIR\\NAME, from the root) on a FAT
    image, read back with mtools; b'' when it is missing."""
    dest = img + '.read'
    p = subprocess.run(['mcopy', '-n', '-i', img,
                        '::/' + path.strip('\\').replace('\\', '/'), dest],
                       env=fatimg.ENV, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    data = readfile(dest) if p.returncode == 0 else b''
    if os.path.exists(dest):
        os.remove(dest)
    return data


def run_job(tmp, tools, drives, start, tail, out='OUT.TXT', timeout=TIMEOUT,
            keys=(), answers=(), conf=None, emulator=None):
    """Runs KESP.COM with this command tail through RUN.COM, on the images
    of these drives in tmp, after the autoexec lines start (which set the
    drives and directories). Standard output goes to OUT: a name on the
    harness drive, or a full path D:\\NAME on one of the image drives.
    RUN.COM types keys, (poll, BIOS key word) pairs, at the program's key
    polls, and answers when it reads one. conf: DOSBox settings over the
    harness's (dosbox()). emulator: the function that runs the session, with
    dosbox()'s arguments (dosbox() when None).
    Returns (trouble or None, status, state, stdout, stderr); a run that
    recorded no status counts as trouble."""
    outdrive, outname = TOOLS, out
    if out[1:3] == ':\\':
        outdrive, outname = out[0].upper(), out[3:]
    outpath = '%s:\\%s' % (outdrive, outname)
    with open(os.path.join(tools, 'JOB.TXT'), 'wb') as f:
        f.write(b'\r\n'.join([outpath.encode(),
                              b'Y:\\ERR.TXT', b'Y:\\STATE.TXT',
                              b'Y:\\KESP.COM', tail,
                              b' '.join(b'%d:%04X' % k for k in sorted(keys)),
                              b' '.join(b'%04X' % a for a in answers)]) + b'\r\n')
    trouble = (emulator or dosbox)(
        mount_lines(drives, tmp, tools) + start
        + ['%s:\\RUN.COM %s:\\JOB.TXT' % (TOOLS, TOOLS)], tmp, timeout, conf)
    status, state, notes = read_state(os.path.join(tools, 'STATE.TXT'))
    if not trouble and status is None:
        trouble = '; '.join(notes) or 'no exit status recorded'
    if outdrive == TOOLS:
        stdout = readfile(os.path.join(tools, outname))
    else:
        stdout = image_file(os.path.join(tmp, outdrive + '.img'), outname)
    return (trouble, status, state, stdout,
            readfile(os.path.join(tools, 'ERR.TXT')))


def run_jobs(tmp, tools, drives, start, jobs, timeout=TIMEOUT, emulator=None, conf=None):
    """Runs each (program, tail) of jobs through RUN.COM, in order, in one
    DOSBox session on the images of these drives in tmp, after the
    autoexec lines start. A program is a file name in tools; emulator and
    conf as for run_job(). Returns
    (trouble or None, [(status, stdout, stderr), ...]); a job that recorded
    no status counts as trouble."""
    lines = []
    for k, (prog, tail) in enumerate(jobs):
        names = [b'%s:\\%s%d.TXT' % (TOOLS.encode(), n, k)
                 for n in (b'OUT', b'ERR', b'STATE')]
        with open(os.path.join(tools, 'JOB%d.TXT' % k), 'wb') as f:
            f.write(b'\r\n'.join(names + [b'%s:\\%s' % (TOOLS.encode(),
                                                        prog.encode()),
                                          tail]) + b'\r\n')
        lines.append('%s:\\RUN.COM %s:\\JOB%d.TXT' % (TOOLS, TOOLS, k))
    trouble = (emulator or dosbox)(mount_lines(drives, tmp, tools) + start
                                   + lines, tmp, timeout, conf=conf)
    results = []
    for k in range(len(jobs)):
        status, _, notes = read_state(os.path.join(tools, 'STATE%d.TXT' % k))
        if not trouble and status is None:
            trouble = 'job %d: %s' % (k, '; '.join(notes)
                                      or 'no exit status recorded')
        results.append((status, readfile(os.path.join(tools, 'OUT%d.TXT' % k)),
                        readfile(os.path.join(tools, 'ERR%d.TXT' % k))))
    return trouble, results


def shell(lines, tmp, tools, drives, timeout=TIMEOUT):
    """Runs these command lines in DOSBox's own shell, on the images of
    these drives in tmp and the harness drive. None, or why not."""
    return dosbox(mount_lines(drives, tmp, tools) + lines, tmp, timeout)


def start_lines(fx):
    """The shell lines that set up the fixture's drives and directories:
    each drive's directory, then the current drive."""
    start = []
    for d, cwd in sorted(fx['cwd'].items()):
        start += ['%s:' % d, 'cd %s' % cwd]
    return start + ['%s:' % fx['current']]


def run(case, kesp, tail=None, ctrlc=False, emulator=None):
    """Runs one case; tail, when given, is the command tail as it stands
    in place of the case's arguments; with ctrlc a Ctrl-C answer is typed
    as a key, not taken as a break. emulator as for run_job(); one given
    checks for its own tools."""
    if emulator is None:
        need_tools()
    fx = parse_fixture(case, ctrlc)
    if tail is None:
        tail = command_tail(case['args'])
    runcom = runcom_path(kesp)
    with tempfile.TemporaryDirectory(prefix='kesp-dosbox-') as tmp:
        tools = tools_dir(tmp, kesp, runcom)
        build_images(fx, tmp)
        start = start_lines(fx)
        trouble, status, state, out, err = run_job(
            tmp, tools, fx['drives'], start, tail, keys=fx['keys'],
            answers=fx['answers'], timeout=KEYTIMEOUT if fx['answers'] else TIMEOUT,
            emulator=emulator)
        return trouble or status, out, err, state
