"""Golden-case runner for the DOS build under DOSBox-X: the same cases,
FAT images, RUN.COM jobs and state files as tests/dosbox/dosrun.py, with
each session run by DOSBox-X (the npm package `emulators`, built for
WebAssembly, under Node) in place of DOSBox 0.74.

golden.py --build dosx loads this module and calls run(case, program).
dosx() takes dosrun.dosbox()'s arguments (the autoexec lines, a folder,
the time allowed, settings over the harness's); session.js sends each
folder and image the autoexec mounts into the emulator, under names of its
own, and writes back what DOS changed. Like dosrun, the module offers
launcher, tools_dir, run_job, run_jobs, shell, TOOLS and DEL_HIDDEN, for
the DOS tests that take any DOS. DOSX_CONSOLE=1 in the environment shows
each session's console on standard error.

Where DOSBox-X differs from DOSBox 0.74 for the cases:
- it changes into directories whose names hold bytes 80h and above, so the
  double-byte cases run, but a 5Ch second byte is a separator to it;
- a Ctrl-C typed at a read is a break that it takes itself, but a program
  whose INT 23h handler ends it there (KESP.COM's does, with its status 1)
  takes RUN.COM down with it (breakexit.py shows it): a Ctrl-C answer is
  therefore still the break RUN.COM takes at the read, as under DOSBox;
- its directory search returns hidden and system directories to a search
  for directories, which DOS leaves out.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import dosrun

HERE = os.path.dirname(os.path.abspath(__file__))

golden = dosrun.golden
Skip = dosrun.Skip
Tally = dosrun.Tally

SESSION = os.path.join(HERE, 'session.js')
PACKAGE = os.path.join(HERE, 'node_modules', 'emulators', 'dist', 'wdosbox-x.js')
SENTINEL = 'DOSXEND.TXT'  # written by the autoexec's last line
TIMEOUT = dosrun.TIMEOUT
KEYTIMEOUT = dosrun.KEYTIMEOUT
TOOLS = dosrun.TOOLS
DEL_HIDDEN = True  # the shell's DEL deletes a hidden file
XMS_KIB = 14912    # what its own XMS driver has free with memsize=16

CONF = """\
[dosbox]
memsize=16
[cpu]
core=normal
cycles=max
[mixer]
nosound=true
[midi]
mpu401=none
[speaker]
pcspeaker=false
"""

SECTIONS = {'xms': 'dos', 'ems': 'dos', 'umb': 'dos', 'cycles': 'cpu',
            'core': 'cpu', 'memsize': 'dosbox', 'machine': 'dosbox'}

# What DOSBox-X gets wrong of what dosrun's fixture checks (None: it does
# right), as for dosrun.parse_fixture(). Its code page is 437: a 5Ch byte
# is a separator wherever it stands (with 932 set it finds such a name, but
# cannot walk into such a directory).
DBCS5C = ('DOSBox-X takes the 5Ch second byte of a double-byte name for a '
          'separator in a path it looks up or changes into')
QUIRKS = {'rawdir': None, 'dbcs5c': DBCS5C, 'onefat': None}

HIDDENDIR = ('a hidden or system directory: DOSBox-X\'s find first returns '
             'it to a search for directories (mask 10h), which DOS leaves '
             'out, and KESP.COM walks what that search returns')


def missing():
    """Why DOSBox-X cannot run here, or None."""
    if shutil.which('node') is None:
        return 'not installed: node (apt-get install nodejs)'
    if not os.path.exists(PACKAGE):
        return ('not installed: the npm package emulators in tests/dosx '
                '(bash tests/run-all.sh installs it: npm ci --prefix tests/dosx)')
    for t in ('mformat', 'mmd', 'mcopy'):
        if shutil.which(t) is None:
            return 'not installed: %s (apt-get install mtools)' % t
    return None


def need_tools():
    why = missing()
    if why:
        raise Skip(why)


def launcher(program):
    """RUN.COM beside program, once DOSBox-X and mtools are there; None,
    after saying why, when they are not."""
    return dosrun.launcher(program, need_tools)


def conf_text(autoexec, conf=None):
    extra = ''.join('[%s]\n%s=%s\n' % (SECTIONS[k], k, str(v).lower()
                                       if isinstance(v, bool) else v)
                    for k, v in sorted((conf or {}).items()))
    # A section met again sets only what it names; autoexec stays last.
    return CONF + extra + '[autoexec]\n' + '\n'.join(autoexec) + '\n'


def mapped(lines):
    """(the autoexec lines with each host path that a mount or imgmount line
    names made a name of the emulator's file system, [{'host': path, 'emu':
    name}], the name of the first folder mounted)."""
    out, paths, folder = [], [], None
    for line in lines:
        words = line.split(' ')
        if len(words) >= 3 and words[0].lower() in ('mount', 'imgmount'):
            host = os.path.abspath(words[2])
            emu = 'm%d' % len(paths)
            if os.path.isdir(host):
                folder = folder or emu
            else:
                emu += '/' + os.path.basename(host)
            paths.append({'host': host, 'emu': emu})
            words[2] = emu
        out.append(' '.join(words))
    return out, paths, folder


SESSIONS = 3  # tries of a session the emulator's own crash ended


def dosx(autoexec, tmp, timeout=TIMEOUT, conf=None):
    """dosx_once(), again from the same files where the WebAssembly
    trapped before the sentinel: the emulator's crash at a program's exit
    (OUTEXIT.COM, dosx/exit-crash) comes now and then for all RUN.COM's
    closes. What the failed session wrote back is undone first."""
    _, paths, _ = mapped(autoexec)
    with tempfile.TemporaryDirectory(prefix='kesp-dosx-keep-') as keep:
        kept = []
        for i, pth in enumerate(paths):
            copy = os.path.join(keep, str(i))
            if os.path.isdir(pth['host']):
                shutil.copytree(pth['host'], copy, symlinks=True)
            elif os.path.exists(pth['host']):
                shutil.copy2(pth['host'], copy)
            else:
                continue
            kept.append((pth['host'], copy))
        for n in range(SESSIONS):
            why = dosx_once(autoexec, tmp, timeout, conf)
            if not why or 'the emulator failed' not in why or n == SESSIONS - 1:
                return why
            for host, copy in kept:
                if os.path.isdir(copy):
                    shutil.rmtree(host)
                    shutil.copytree(copy, host, symlinks=True)
                else:
                    shutil.copy2(copy, host)
    return why


def dosx_once(autoexec, tmp, timeout=TIMEOUT, conf=None):
    """Runs DOSBox-X headless with these autoexec lines, as dosrun.dosbox()
    runs DOSBox: each folder and image they mount goes in, and what DOS
    changed comes back. tmp is not used (dosbox() keeps its own files
    there). conf: settings over CONF's, such as {'xms': False}. Returns
    None, or a reason string when it did not finish."""
    lines, paths, folder = mapped(autoexec)
    if folder is None:
        raise ValueError('the autoexec mounts no host folder for the sentinel')
    drive = next(w.split()[1] for w in lines
                 if w.lower().startswith('mount ') and w.split()[2] == folder)
    lines.append('echo end>%s:\\%s' % (drive.upper(), SENTINEL))
    job = {'conf': conf_text(lines, conf), 'sentinel': folder + '/' + SENTINEL,
           'seconds': timeout, 'paths': paths}
    fd, jobpath = tempfile.mkstemp(prefix='kesp-dosx-', suffix='.json')
    with os.fdopen(fd, 'w') as f:
        json.dump(job, f)
    try:
        # The session stops itself at the timeout; the kill is for a Node
        # that does not.
        p = subprocess.run(['timeout', '-s', 'KILL', str(timeout + 30), 'node',
                            SESSION, jobpath],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
    except OSError as e:
        return 'cannot start node: %s' % e
    finally:
        os.remove(jobpath)
    if os.environ.get('DOSX_CONSOLE'):
        sys.stderr.buffer.write(p.stdout + p.stderr)
    if p.returncode == 0:
        return None
    why = p.stderr.decode('latin-1', 'replace').strip()
    if p.returncode == 3:
        return 'timeout after %d s (%s)' % (timeout, why)
    if p.returncode in (-9, 137):
        return 'timeout after %d s (Node killed)' % timeout
    return 'DOSBox-X session ended with %d: %s' % (p.returncode, why[-800:])


tools_dir = dosrun.tools_dir


def run_job(*args, **kwargs):
    """dosrun.run_job() under DOSBox-X."""
    return dosrun.run_job(*args, emulator=dosx, **kwargs)


def run_jobs(*args, **kwargs):
    """dosrun.run_jobs() under DOSBox-X."""
    return dosrun.run_jobs(*args, emulator=dosx, **kwargs)


def shell(lines, tmp, tools, drives, timeout=TIMEOUT):
    """Runs these command lines in DOSBox-X's own shell, on the images of
    these drives in tmp and the harness drive. None, or why not."""
    return dosx(dosrun.mount_lines(drives, tmp, tools) + lines, tmp, timeout)


# Directives that dosrun.parse_fixture() skips for on any DOS.
ANYDOS = ('fail', 'farmem', 'xmsfail', 'break', 'console', 'outcap')


def check_case(case):
    """Skip for what DOSBox-X, unlike DOSBox, cannot express; a directive
    that no DOS of the harness can express, met first, is left to
    dosrun.parse_fixture() to give its reason."""
    for item in dosrun.fixture.read(case['fixture'], (), case.get('path')).items:
        if item.name in ANYDOS:
            return
        if item.name == 'xms' and (item.largest is not None or item.kib > XMS_KIB):
            raise Skip('xms: DOSBox-X\'s own driver has what memsize leaves '
                       '(%d KiB), not the sizes a case names' % XMS_KIB)
        if item.name in ('d', 'f'):
            dirs = item.names if item.isdir else item.names[:-1]
            if any(golden.islead(a) and b == 0x5C
                   for n in dirs for a, b in zip(n, n[1:])):
                raise Skip(DBCS5C)
            if item.isdir and case['program'] == 'kesp' and item.attr & 0x06:
                raise Skip(HIDDENDIR)


def run(case, kesp, tail=None):
    """Runs one case under DOSBox-X, as dosrun.run() does under DOSBox;
    tail, when given, is the command tail in place of the case's
    arguments."""
    need_tools()
    check_case(case)
    fx = dosrun.parse_fixture(case, quirks=QUIRKS)
    if tail is None:
        tail = dosrun.command_tail(case['args'])
    runcom = dosrun.runcom_path(kesp)
    with tempfile.TemporaryDirectory(prefix='kesp-dosx-') as tmp:
        tools = tools_dir(tmp, kesp, runcom)
        dosrun.build_images(fx, tmp)
        start = dosrun.start_lines(fx)
        trouble, status, state, out, err = run_job(
            tmp, tools, fx['drives'], start, tail, keys=fx['keys'],
            answers=fx['answers'],
            timeout=KEYTIMEOUT if fx['answers'] else TIMEOUT)
        return trouble or status, out, err, state
