"""The record as kesprun writes it while it acts: to /dev/full, a pipe
closed early or a file system that fills, it stops with a message naming
the last line acted on; killed outright it leaves unwritten at most the
lines of the acts under way, and their private names, which a run after
it puts back; stopped by a signal it still writes the count."""

import os
import random
import re
import signal
import subprocess
import time

from hostlib import Skipped, diff
from runlib import (ENV, FULL, TIMEOUT, TRUE, Tree, body, content, count_line, each_case,
                    expect, files_after, host, later_paths, line_of, mounted, private_names,
                    read, record_problems, snap_diff, split_line)
from run_races import hook_env, hook_ran

# The acts kesprun may have under way at once, at most (deletes and moves
# on a machine of 8 cores or more); each may leave its line unwritten.
UNDERWAY = 4

# The path last, with or without a full stop after it.
STOPPED = re.compile(rb"kesprun: can't write the record \(([^()]*)\); stopped (?:before any "
                     rb"action\.|after line (\d+), the last acted on(, which the record lacks)?: "
                     rb"(.*?)\.?)")


def groups(n, name, size):
    """n groups of a first and a later copy, each group its own name."""
    layout = {}
    for i in range(n):
        layout['A/' + name(i)] = layout['B/' + name(i)] = content(i, size)
    return layout


# 400 lines of about 230 bytes: the record outgrows a 64k file system
# and a pipe's buffer.
WIDE = groups(400, lambda i: 'g%03d-%s.dat' % (i, 'x' * 200), 20)
MANY = groups(300, lambda i: 'f%03d.dat' % i, 100)


def status_text(status):
    return 'death by %s' % signal.Signals(-status).name if status < 0 else 'status %d' % status


def written(script, path):
    """The later copy's path as the script writes it."""
    return split_line(body(script)[line_of(script, path) - 1])[1]


def recorded(out):
    """The later copies whose lines the record holds whole."""
    return [host(split_line(l)[1]) for l in out.split(b'\n')[:-1] if l.startswith(b'    del ')]


def kept_why(out, path):
    """The reason the record keeps the later copy for, or None."""
    for l in out.split(b'\n'):
        if l.startswith(b'rem kept ') and host(split_line(l)[1]) == path:
            return split_line(l)[2].decode()[2:-1]
    return None


def agrees(t, before, after, done, out=None, err=None, head=b'', whole=True, allowed=()):
    """Problems unless the later copies done are all that went (the
    private names allowed aside), out (None: unread) is the complete
    record cut short, at a line's end when whole, and err (None: unread)
    is head and then the count of done."""
    want = files_after(before, [(p, None) for p in done], 'delete')
    problems = snap_diff(want, {p: e for p, e in after.items() if p not in allowed})
    complete = expect(t.script, {}, before).out
    if out is not None and not complete.startswith(out):
        problems.append(diff('the record against the complete one',
                             complete[:len(out)], out))
    elif out and whole and not out.endswith(b'\n'):
        problems.append('the record ends inside a line: %r' % out[-80:])
    if err is not None:
        count = count_line('delete', False, len(done), len(later_paths(t.script)),
                           sum(len(before[p].data) for p in done))
        if err != head + count:
            problems.append(diff('stderr', head + count, err))
    return problems


def write_stop(t, before, after, got, error, out=None, acted=True):
    """A run whose record could not be written: status 2, the message
    (after an act, or before any with acted false) and the count; every
    later copy up to the line the message names acted on, none after it;
    the record out (None: unread) whole lines of the complete one, with
    that line exactly when the message says it has it."""
    status, _, err = got
    m = STOPPED.fullmatch(err.split(b'\n')[0])
    if not m:
        return ['%s, stderr %r: no message of a record not written'
                % (status_text(status), err[-300:])]
    problems = [] if status == 2 else ['%s, expected status 2' % status_text(status)]
    if m[1].decode() != error:
        problems.append('the message says %s, expected %s' % (m[1].decode(), error))
    n = int(m[2] or 0)
    if bool(n) != acted:
        problems.append('the message says %s' % ('after line %d' % n if n else
                                                 'before any action'))
    laters = [(i + 1, w) for i, l in enumerate(body(t.script))
              for k, w, _ in [split_line(l)] if k == 'later']
    if n and (n, m[4]) not in laters:
        problems.append('line %d is not a later copy written %s' % (n, m[4].decode()))
    done = [host(w) for i, w in laters if i <= n]
    head = err[:err.index(b'\n') + 1]
    problems += agrees(t, before, after, done, out, err, head)
    if not n:  # not even renamed and back
        problems += snap_diff(before, after, ('ctime',), dirs=True)
    if out is not None:
        held = out.count(b'\n')
        ats = [i for i, _ in laters]
        nxt = min([i for i in ats if i > n], default=None)
        if not n:
            ok = held < ats[0]
        elif m[3]:  # the lines up to an act before it were written, one a lacking act
            lacking = [i for i in ats if held < i <= n]
            ok = held < n and 1 <= len(lacking) <= UNDERWAY
        else:
            ok = n <= held and (nxt is None or held < nxt)
        if not ok:
            problems.append('the record holds %d lines, the message: %s'
                            % (held, err.split(b'\n')[0].decode()))
    return problems


# ------------------------------------------------------------------- cases

def unwritable_case(top, progs, losses, how, error):
    """A record that takes no line at all: nothing acted on."""
    t = Tree(progs, top, TRUE)
    t.kesp()
    before = t.snap()
    if how == 'full':
        fd = os.open('/dev/full', os.O_WRONLY)
    else:
        r, fd = os.pipe()
        os.close(r)
    p = subprocess.Popen([progs.run, t.script_path], stdin=subprocess.DEVNULL, stdout=fd,
                         stderr=subprocess.PIPE, env=ENV)
    os.close(fd)
    _, err = p.communicate(timeout=TIMEOUT)
    after = t.snap()
    return (write_stop(t, before, after, (p.returncode, None, err), error, acted=False)
            + losses.count(before, after, t.script))


def filled_case(top, progs, losses):
    """The record on a file system of 64k that fills mid-run."""
    if os.geteuid() != 0:
        raise Skipped('not root: no tmpfs of its own')
    t = Tree(progs, top, WIDE)
    t.kesp()
    before = t.snap()
    mnt = os.path.join(top, 'small')
    os.mkdir(mnt)
    with mounted(['mount', '-t', 'tmpfs', '-o', 'size=64k', 'tmpfs', mnt], mnt):
        path = os.path.join(mnt, 'record')
        with open(path, 'wb') as f:
            p = subprocess.Popen([progs.run, t.script_path], stdin=subprocess.DEVNULL,
                                 stdout=f, stderr=subprocess.PIPE, env=ENV)
            _, err = p.communicate(timeout=TIMEOUT)
        out = read(path)
    after = t.snap()
    return (write_stop(t, before, after, (p.returncode, None, err), 'No space left on device',
                       out) + losses.count(before, after, t.script))


def closed_case(top, progs, losses, wait):
    """The record's pipe closed once its first line is read, wait seconds
    after it."""
    t = Tree(progs, top, WIDE)
    t.kesp()
    before = t.snap()
    p = subprocess.Popen([progs.run, t.script_path], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
    line = p.stdout.readline()
    time.sleep(wait)
    p.stdout.close()
    p.stdout = None
    _, err = p.communicate(timeout=TIMEOUT)
    after = t.snap()
    problems = write_stop(t, before, after, (p.returncode, None, err), 'Broken pipe')
    first = body(t.script)[0] + b'\n'
    if line != first:
        problems.append(diff('the first line', first, line))
    return problems + losses.count(before, after, t.script)


def put_back(script, path, private, dry):
    return b'kesprun: %s: %sput back from %s, left by a stopped run.\n' % (
        written(script, path), b'would be ' if dry else b'', os.fsencode(private))


def killed_case(top, progs, losses, share, delay):
    """SIGKILL once the record holds share of its bytes, and delay
    seconds after; then a run of the same script."""
    t = Tree(progs, top, MANY)
    script = t.kesp()
    before = t.snap()
    laters = later_paths(script)
    path = os.path.join(top, 'record')
    with open(path, 'wb') as f:
        p = subprocess.Popen([progs.run, t.script_path], stdin=subprocess.DEVNULL, stdout=f,
                             stderr=subprocess.PIPE, env=ENV)
        upto = int(share * len(expect(script, {}, before).out))
        while p.poll() is None and os.fstat(f.fileno()).st_size < upto:
            time.sleep(0.0001)
        time.sleep(delay)
        p.kill()
        _, err = p.communicate(timeout=TIMEOUT)
    out = read(path)
    after = t.snap()
    problems = [] if p.returncode in (0, -signal.SIGKILL) else [
        '%s, expected death by SIGKILL' % status_text(p.returncode)]
    done = recorded(out)
    privates = private_names(after)
    if len(privates) > UNDERWAY:
        problems.append('private names left: %r' % privates)
    # Under way: the later copies after the last one recorded, as many as
    # may be under way at once.
    nexts = laters[len(done):len(done) + UNDERWAY]
    held = []  # the later copies under private names
    for x in privates:
        m = re.fullmatch(r'\.kesprun-%d-\d+-(.*)' % p.pid, os.path.basename(x), re.S)
        later = m and os.path.join(os.path.dirname(x), m[1])
        held += [later] if later else []
        if later not in nexts or after[x].data != before[later].data:
            problems.append('private name %s: not of a later copy under way, with its bytes' % x)
    held.sort(key=laters.index)
    gone = [x for x in laters if x not in after and x not in held]
    if gone[:len(done)] != done or any(x not in nexts for x in gone[len(done):]):
        problems.append('later copies acted on out of order')
    unrecorded = [x for x in gone if x not in done]
    if len(unrecorded) > UNDERWAY:
        problems.append('%d acted on, their lines not in the record: %s' % (
            len(unrecorded), ', '.join(unrecorded[:3] + ['...'] * (len(unrecorded) > 3))))
    problems += ['%s recorded as done, but it is not' % x for x in done if x not in gone]
    # The one under a private name is not under its own name either.
    problems += agrees(t, before, after, gone + held, out, err if p.returncode == 0 else None,
                       whole=False, allowed=privates)
    # The run after it: the one under way put back and acted on.
    status, out2, err2 = t.kesprun()
    want = expect(script, {x: 'gone' for x in gone}, before)
    private_of = {os.path.join(os.path.dirname(x), re.sub(r'^\.kesprun-\d+-\d+-', '',
                                                          os.path.basename(x))): x
                  for x in privates}
    want = want._replace(err=b''.join(
        put_back(script, x, os.path.basename(private_of[x]), False) for x in held) + want.err)
    problems += ['the run after: ' + x for x in
                 record_problems(want, (status, out2, err2))
                 + snap_diff(files_after(before, [(x, None) for x in laters], 'delete'),
                             t.snap())]
    return problems + losses.count(before, t.snap(), script)


def hooked_kill_case(top, progs, losses):
    """SIGKILL between the rename and the removal, from the hook; then -n
    and a run of the same script. A later copy under the private name of
    a run still going (a kesprun waiting for its script) stays so."""
    t = Tree(progs, top, TRUE)
    script = t.kesp()
    laters = later_paths(script)
    target, live = t.path('B/x y/50% off.dat'), t.path('C/two.dat')
    waiting = subprocess.Popen([progs.run, '-'], stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV)
    try:
        mine = os.path.join(os.path.dirname(live), '.kesprun-%d-1-two.dat' % waiting.pid)
        os.rename(live, mine)
        before = t.snap()
        at = 'renamed %d' % line_of(script, target)
        env, paths = hook_env(top, at, [['kill', int(signal.SIGKILL), 1]])
        p = subprocess.Popen([progs.hook, t.script_path], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        p.communicate(timeout=TIMEOUT)
        killed = t.snap()
        problems = hook_ran(paths, at, p.pid)
        left = [x for x in private_names(killed) if x != mine]
        if p.returncode != -signal.SIGKILL or len(left) != 1 or \
                os.path.dirname(left[0]) != os.path.dirname(target):
            return problems + ['%s, private names %r: expected death by SIGKILL and one '
                               'private name beside %s' % (status_text(p.returncode), left,
                                                           target)]
        gone = [x for x in laters if x not in killed and x not in (target, live)]
        for dry in (True, False):
            status, out, err = got = t.kesprun(*(['-n'] if dry else []))
            kept = {x: 'gone' for x in gone}
            kept[live] = kept_why(out, live) or 'gone'
            want = expect(script, kept, before, dry=dry)
            want = want._replace(err=put_back(script, target, os.path.basename(left[0]), dry)
                                 + want.err)
            label = '-n: ' if dry else 'the run after: '
            problems += [label + x for x in record_problems(want, got)]
            if dry:
                problems += ['-n changed: ' + x for x in
                             snap_diff(killed, t.snap(), FULL, dirs=True)]
        after = t.snap()
        problems += snap_diff(files_after(before, [(x, None) for x in laters if x != live],
                                          'delete'), after)
        return problems + losses.count(before, after, script)
    finally:
        waiting.stdin.close()
        waiting.wait(timeout=TIMEOUT)


def signalled_case(top, progs, losses, sig, step, nth):
    """A stopping signal at one step of the nth later copy: the count
    still written, for the acts the record holds."""
    t = Tree(progs, top, TRUE)
    script = t.kesp()
    laters = later_paths(script)
    at = '%s %d' % (step, line_of(script, laters[nth - 1]))
    env, paths = hook_env(top, at, [['kill', int(sig), 1]])
    before = t.snap()
    # Caught, not left ignored as in a shell's background job.
    p = subprocess.Popen([progs.hook, t.script_path], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                         preexec_fn=lambda: signal.signal(sig, signal.SIG_DFL))
    out, err = p.communicate(timeout=TIMEOUT)
    after = t.snap()
    problems = hook_ran(paths, at, p.pid)
    if p.returncode != -sig:
        problems.append('%s, expected death by %s' % (status_text(p.returncode), sig.name))
    gone = [x for x in laters if x not in after]
    if recorded(out) != gone:
        problems.append('the record holds %d acts, %d done' % (len(recorded(out)), len(gone)))
    return problems + agrees(t, before, after, gone, out, err) + \
        losses.count(before, after, script)


def records(tally, progs, losses):
    for how, error in (('full', 'No space left on device'), ('pipe', 'Broken pipe')):
        each_case(tally, 'record: to %s: stopped before any action' % (
            '/dev/full' if how == 'full' else 'a pipe closed before the run'),
            unwritable_case, progs, losses, how, error)
    each_case(tally, 'record: on a 64k tmpfs that fills mid-run', filled_case, progs, losses)
    for wait in (0, 0.01, 0.3):
        each_case(tally, 'record: its pipe closed after one line and %g s' % wait,
                  closed_case, progs, losses, wait)
    rng = random.Random(8)
    for _ in range(10):
        share, delay = rng.random(), rng.uniform(0, 0.002)
        each_case(tally, 'record: SIGKILL at %d%% of the record and %.1f ms' % (
            share * 100, delay * 1000), killed_case, progs, losses, share, delay, shm=True)
    each_case(tally, 'record: SIGKILL between rename and removal, then -n and a run',
              hooked_kill_case, progs, losses)
    for sig, step, nth in ((signal.SIGINT, 'renamed', 2), (signal.SIGTERM, 'opened', 1),
                           (signal.SIGHUP, 'checked', 3)):
        each_case(tally, 'record: %s at %s of later copy %d: the count written' % (
            sig.name, step, nth), signalled_case, progs, losses, sig, step, nth)
