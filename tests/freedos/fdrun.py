"""Golden-case runner for the DOS build on a DOS kernel: KESP.COM (or
KESPCHK.COM) on FreeDOS under qemu (machine.py).

golden.py --build freedos loads this module and calls run(case, program).
The fixture's drives become FAT images as DOSBox's runner makes them
(tests/dosbox/dosrun.py), given to FreeDOS as hard disks C: and D:. The
program, RUN.COM and the job sit on a second floppy, B:, where the
outputs and RUN.COM's state file are written; the job's last line,
ECHO DONE > COM1, ends the run.

Keys are typed at the machine's keyboard through qemu's monitor. A key
due at the Nth poll: RUN.COM's feeder stops that poll and says "P" on
COM1; the runner types the keys, and the poll goes on once the BIOS holds
them. An answer: the program's standard error is the screen, and the
runner types the answer once the prompt stands there and RUN.COM, at the
program's read, has emptied the type-ahead and said "R"; a Ctrl-C is the
key itself, which FreeDOS's kernel takes as a break. What the program
wrote to standard error is then read off the screen.
"""

import os
import tempfile
import time

import golden
import dosrun
import machine

Skip = golden.Skip

TOOLS = 'B'
DEL_HIDDEN = False  # FreeCOM's DEL, as DOS's, finds no hidden file
TIMEOUT = 60
KEYTIMEOUT = 30
PROMPT = 'Suspended. Abort(y/[n])?'
CTRLC = dosrun.key_word('ctrl-c')


def need_tools():
    why = machine.missing()
    if why:
        raise Skip(why)


def launcher(program):
    """RUN.COM beside program, once qemu, mtools and the boot floppy are
    there; None, after saying why, when they are not."""
    return dosrun.launcher(program, need_tools)


def readfile(path):
    return dosrun.readfile(path)


def job_text(out, err, state, prog, tail, keys=b'', answers=b''):
    return b'\r\n'.join([out, err, state, prog, tail, keys, answers]) + b'\r\n'


def gates(keys):
    """The keys of a case as gates for RUN.COM ("N:00KK", KK keys at poll
    N) and the qemu key names to type at each, in order."""
    polls = {}
    for poll, word in keys:
        polls.setdefault(poll, []).append(machine.key_name(word))
    order = sorted(polls)
    return (b' '.join(b'%d:%04X' % (p, len(polls[p])) for p in order),
            [polls[p] for p in order])


def boot(tmp, tools, drives, autoexec):
    """A machine with every file of the tools folder on B: and the images
    of these drives (tmp/D.img) as its disks."""
    files = [os.path.join(tools, n) for n in os.listdir(tools)]
    disks = {d: os.path.join(tmp, d + '.img') for d in drives}
    # DOSBox's mount lines among them: a hard disk image is given as that
    # drive; a host folder FreeDOS cannot have.
    lines = []
    for line in autoexec:
        words = line.split()
        if words and words[0].lower() == 'imgmount' and '-t' in words \
                and words[words.index('-t') + 1] == 'hdd':
            disks[words[1].upper()] = words[2]
        elif words and words[0].lower() in ('mount', 'imgmount'):
            raise Skip('%s: FreeDOS has no host folders, and its disks are hard '
                       'disks' % line)
        else:
            lines.append(line)
    autoexec = lines
    drives = sorted(disks)
    if set(drives) - {'C', 'D'}:
        raise Skip('drives %s: the machine has hard disks C: and D: only'
                   % ' '.join(drives))
    if drives and drives[0] != 'C':
        raise Skip('drive D without C: the kernel names the first disk C:')
    return machine.Machine(tmp, disks, files, autoexec)


BOOTTIME = 20  # seconds for a boot to reach the batch
BOOTS = 3      # boots tried


def session(tmp, tools, drives, lines, timeout, groups=(), answers=(), console=False):
    """Boots, runs the batch lines and waits for the sentinel (drive()).
    Under a heavy load on the host the kernel now and then stops in its
    disk start-up (" - InitDisk") for good: a boot that has not reached the
    batch in BOOTTIME is ended and made again, from the same images, since
    nothing has been written yet. Returns (trouble or None, the machine,
    the screen's rows at the end with console, else None)."""
    for _ in range(BOOTS):
        m = boot(tmp, tools, drives, ['ECHO BOOT > COM1'] + list(lines))
        try:
            trouble = drive(m, timeout, groups, answers)
            rows = m.screen() if console and trouble is None and m.running() else None
        finally:
            m.stop()
        if trouble != BOOTHUNG:
            return trouble, m, rows
    return 'no boot of %d reached the batch in %d s' % (BOOTS, BOOTTIME), m, None


BOOTHUNG = 'the boot did not reach the batch'


def drive(m, timeout, groups=(), answers=()):
    """Waits for the sentinel, typing each group of keys at RUN.COM's
    gates and each answer at the prompt. None, or why the run failed.

    An answer is typed once the prompt stands on the screen and the
    program reads: RUN.COM empties the type-ahead at the read, as DOS
    does, then says "R" on COM1, so a key typed before would be lost."""
    start = time.monotonic()
    deadline = start + timeout
    gi = ai = 0
    while True:
        com = m.com1()
        if b'BOOT' not in com and time.monotonic() - start > BOOTTIME:
            return BOOTHUNG
        while com.count(b'P') > gi and gi < len(groups):
            for k in groups[gi]:
                m.sendkey(k)
            gi += 1
        if b'DONE' in com:
            return None
        # The screen is read only at a read: the monitor's reads stall the
        # machine, which a boot under load may not survive.
        if ai < len(answers) and com.count(b'R') > ai \
                and sum(row.count(PROMPT) for row in m.screen()) > ai:
            m.sendkey(answers[ai])
            ai += 1
        if not m.running():
            return 'qemu ended before the sentinel'
        if time.monotonic() > deadline:
            last = [r.rstrip() for r in m.screen() if r.strip()][-3:]
            return 'timeout after %d s (no sentinel on COM1); the screen ends: %s' % (
                timeout, ' / '.join(last))
        time.sleep(0.02)


def clear(tools, names):
    """An earlier run's outputs out of the tools folder, so that a run
    that writes none is not read as having written them."""
    for name in names:
        path = os.path.join(tools, name)
        if os.path.exists(path):
            os.remove(path)


def screen_text(rows):
    """The screen's rows as lines of standard error: blanks at line ends
    dropped, and the empty rows below the last."""
    lines = [r.rstrip(' ') for r in rows]
    while lines and not lines[-1]:
        lines.pop()
    return b''.join(l.encode('cp437') + b'\r\n' for l in lines)


def run_job(tmp, tools, drives, start, tail, out='OUT.TXT', timeout=TIMEOUT,
            keys=(), answers=(), conf=None, console=False):
    """dosrun.run_job on FreeDOS: the program (KESP.COM in tools) through
    RUN.COM, its standard output in OUT (a name on B:, or D:\\NAME on a
    disk). keys: (poll, BIOS key word) typed at RUN.COM's gates; answers:
    qemu's names of the keys typed at the prompt, which needs console
    (standard error on the screen, read back from it). conf: none but
    xms=False, which the machine is. Returns (trouble or None, status,
    state, stdout, stderr)."""
    conf = {k: v for k, v in (conf or {}).items() if (k, v) != ('xms', False)}
    if conf:  # no XMS is how the boot floppy is anyway
        raise Skip('settings %s: FreeDOS\'s boot floppy has none'
                   % ', '.join(sorted(conf)))
    outdrive, outname = TOOLS, out
    if out[1:3] == ':\\':
        outdrive, outname = out[0].upper(), out[3:]
    gatewords, groups = gates(keys)
    outputs = ('ERR.TXT', 'STATE.TXT') + ((outname,) if outdrive == TOOLS else ())
    clear(tools, outputs)
    with open(os.path.join(tools, 'JOB.TXT'), 'wb') as f:
        f.write(job_text(('%s:\\%s' % (outdrive, outname)).encode(),
                         b'CON' if console else b'B:\\ERR.TXT', b'B:\\STATE.TXT',
                         b'B:\\KESP.COM', tail, gatewords, b'R' if answers else b''))
    # With standard error on the screen the batch clears it first, and
    # waits after the sentinel, so that nothing more is written there.
    lines = list(start) + (['CLS'] if console else []) + [
        'B:\\RUN.COM B:\\JOB.TXT', 'ECHO DONE > COM1']
    if console:
        lines.append('PAUSE > NUL')
    trouble, m, rows = session(tmp, tools, drives, lines, timeout, groups, answers,
                               console)
    for name in outputs:
        m.fetch(name, os.path.join(tools, name))
    status, state, notes = dosrun.read_state(os.path.join(tools, 'STATE.TXT'))
    if not trouble and status is None:
        trouble = '; '.join(notes) or 'no exit status recorded'
    if outdrive == TOOLS:
        stdout = readfile(os.path.join(tools, outname))
    else:
        stdout = dosrun.image_file(os.path.join(tmp, outdrive + '.img'), outname)
    if console:
        stderr = screen_text(rows) if rows else b''
        if state is not None:
            state['screen'] = True
    else:
        stderr = readfile(os.path.join(tools, 'ERR.TXT'))
    return trouble, status, state, stdout, stderr


tools_dir = dosrun.tools_dir
Tally = dosrun.Tally


def shell(lines, tmp, tools, drives, timeout=TIMEOUT):
    """Runs these command lines in FreeCOM, with the tools folder on B:
    and the images of these drives as disks.
    None, or why not."""
    return session(tmp, tools, drives, list(lines) + ['ECHO DONE > COM1'], timeout)[0]


def run_jobs(tmp, tools, drives, start, jobs, timeout=TIMEOUT):
    """dosrun.run_jobs on FreeDOS: each (program, tail) through RUN.COM in
    one boot, programs named from tools (on B:)."""
    lines = []
    for k, (prog, tail) in enumerate(jobs):
        clear(tools, ['%s%d.TXT' % (n, k) for n in ('OUT', 'ERR', 'STATE')])
        names = [b'B:\\%s%d.TXT' % (n, k) for n in (b'OUT', b'ERR', b'STATE')]
        with open(os.path.join(tools, 'JOB%d.TXT' % k), 'wb') as f:
            f.write(job_text(names[0], names[1], names[2],
                             b'B:\\' + prog.encode(), tail))
        lines.append('B:\\RUN.COM B:\\JOB%d.TXT' % k)
    trouble, m, _ = session(tmp, tools, drives,
                            list(start) + lines + ['ECHO DONE > COM1'], timeout)
    results = []
    for k in range(len(jobs)):
        for n in ('OUT', 'ERR', 'STATE'):
            m.fetch('%s%d.TXT' % (n, k), os.path.join(tools, '%s%d.TXT' % (n, k)))
        status, _, notes = dosrun.read_state(os.path.join(tools, 'STATE%d.TXT' % k))
        if not trouble and status is None:
            trouble = 'job %d: %s' % (k, '; '.join(notes) or 'no exit status recorded')
        results.append((status, readfile(os.path.join(tools, 'OUT%d.TXT' % k)),
                        readfile(os.path.join(tools, 'ERR%d.TXT' % k))))
    return trouble, results


# Where FreeDOS differs from what the golden cases ask (None: it does as
# they ask). Its country is the United States: a path it looks up is
# upper-cased by code page 437's table, which turns a double-byte name's
# lead byte into another (82h into 90h), so that the name is not found.
UPCASE = ('FreeDOS upper-cases bytes 80h and above in a path it looks up '
          '(code page 437: 82h becomes 90h), so a double-byte name is not found')
QUIRKS = {'rawdir': UPCASE, 'rawpath': UPCASE, 'dbcs5c': None, 'onefat': None}


def run(case, kesp, tail=None, breakkey='ctrl-c'):
    """Runs one case on FreeDOS; tail, when given, stands in place of the
    case's arguments. A case with answers types them at the prompt, a
    Ctrl-C as the key breakkey names (ctrl-pause: Ctrl-Break)."""
    need_tools()
    if any(line.split()[0] in ('xms', 'xmsfail') for line in case['fixture']):
        raise Skip('xms: the boot floppy has no XMS driver (dosx/ runs these)')
    fx = dosrun.parse_fixture(case, ctrlc=True, quirks=QUIRKS)
    if tail is None:
        tail = dosrun.command_tail(case['args'])
    runcom = dosrun.runcom_path(kesp)
    with tempfile.TemporaryDirectory(prefix='kesp-freedos-') as tmp:
        tools = dosrun.tools_dir(tmp, kesp, runcom)
        dosrun.build_images(fx, tmp)
        start = dosrun.start_lines(fx)
        trouble, status, state, out, err = run_job(
            tmp, tools, fx['drives'], start, tail, keys=fx['keys'],
            answers=[breakkey if a == CTRLC else machine.key_name(a) for a in fx['answers']],
            console=bool(fx['answers']),
            timeout=KEYTIMEOUT if fx['answers'] else TIMEOUT)
        return trouble or status, out, err, state
