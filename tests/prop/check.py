"""The promises of a kesp run, checked from the machine and the run's output
alone (README, tests/cases/FORMAT.md), not from how kesp works.

    problems = check_sim(lines, args, result, twin)

lines are the fixture's directive lines, args the arguments (bytes),
result what build/kesp-sim produced (run_sim), twin the run of the same
machine without its injected events (keys, answers, failures, breaks,
outcap, farmem), or None when it has none. Every problem is a string that
starts with the name of the promise it breaks:

Lines     standard output holds whole lines: listing lines (`rem del P`,
          `    del P`, `%` written `%%`), then the summary block on a
          complete run, or the usage text where an option stops the run.
Safe      every `    del` line names an existing ordinary file of a walked
          tree (reached through no hidden or system directory, within 30
          levels), and an earlier `rem del` line names another such file
          with the same name, size, date and time that no `    del` line
          names; a first copy's line comes just before its second copy's.
Once      no file is named twice, however many arguments reach it; a group
          has one `rem del` line.
Order     arguments are walked in order: a line's file is met first in
          the walk of the same or a later argument than the lines before
          it, and a first copy is met no later than its other copies; the
          later copies of one directory come in its search order (the
          fixture's order in the sim, byte order of names on the host).
Complete  a run with status 0 names every group of two or more listable
          files with equal keys that the walks meet, and nothing else; a
          run the machine itself stops in its k-th argument (a bad path, a
          directory it cannot enter, an option) names every such group of
          the walks before it.
Counted   the summary gives the number of files named and of first copies,
          their bytes, and both in units of 1024 bytes (rounded down).
Restored  on every way out (status 0 or 1): the start drive current,
          every drive's directory as at start.
Stop      status 0 only when nothing in the machine stops the run; status 1
          only with a cause the machine holds (a bad argument, a directory
          that cannot be entered, a 31st level, an option, an injected
          failure, a key answered y or Ctrl-C, a break), named by its
          message; the prompt's answers are the machine's, in order.
Twin      against the run without injected events: a stopped run wrote a
          prefix of its lines; one that stopped where the twin stops, or
          that went on after every key, wrote exactly its lines; a disk of
          N bytes holds the most whole lines that fit, all of them (and a
          complete run) when the script fits.
Sim       the sim's own verdict: 98 is a bad fixture, 99 a fault of the
          case or the program, a timeout a hang.
"""

import os
import subprocess
import tempfile

from dosmodel import PROMPT, Machine, Plan
import golden

TIMEOUT = 20
INJECTED = ('key', 'answer', 'fail', 'break', 'outcap', 'farmem')
YES, NO = b'yY', b'nN\r'
MSG_DTA = b"Can't set DTA."
MSG_MEM = b'Memory allocation error.'
MSG_OUT = b"Can't write the script."


class Result:
    def __init__(self, status, stdout, stderr, state):
        self.status, self.stdout, self.stderr = status, stdout, stderr
        self.state = state      # {'current': b'C', 'cwd': {b'C': b'\\X'}}


def fixture_text(lines, args):
    return ''.join(l + '\n' for l in lines) + ''.join(
        'arg ' + golden.escape(a) + '\n' for a in args)


def run_sim(kesp, lines, args, tmp=None):
    """Runs build/kesp-sim on the machine; standard output goes to a
    regular file, as on a disk."""
    own = tmp is None
    if own:
        tmpobj = tempfile.TemporaryDirectory(prefix='kesp-prop-')
        tmp = tmpobj.name
    try:
        fix = os.path.join(tmp, 'machine.case')
        with open(fix, 'w') as f:
            f.write(fixture_text(lines, args))
        statefile = os.path.join(tmp, 'state')
        if os.path.exists(statefile):
            os.unlink(statefile)
        env = dict(os.environ, KESP_SIM=fix, KESP_SIM_STATE=statefile)
        with open(os.path.join(tmp, 'stdout'), 'w+b') as out:
            try:
                p = subprocess.run([kesp] + list(args), env=env,
                                   stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.PIPE, timeout=TIMEOUT)
                status, err = p.returncode, p.stderr
            except subprocess.TimeoutExpired as e:
                status, err = 'timeout', e.stderr or b''
            out.seek(0)
            stdout = out.read()
        state = None
        if os.path.exists(statefile):
            with open(statefile, 'rb') as f:
                state = golden.parse_state(f.read())
        return Result(status, stdout, err, state)
    finally:
        if own:
            tmpobj.cleanup()


def twin_lines(lines):
    """The machine without its injected events; None when it has none."""
    kept = [l for l in lines if not l.split() or l.split()[0] not in INJECTED]
    return kept if len(kept) != len(lines) else None


def summary(files, kept, size, sizekept):
    """The summary block, as README shows it."""
    return (('\nrem File(s)  %10d       to %10d\n'
             '\nrem Size     %10d bytes to %10d bytes\n'
             'rem            (%7dk)     to   (%7dk)\n')
            % (files, kept, size, sizekept, size // 1024, sizekept // 1024)
            ).encode()


def show(data):
    """Bytes in quotes, as a case file writes them (\\xHH)."""
    return '"%s"' % golden.escape(data)


def decode_path(text):
    """A listing line's path with %% back to %; None for a lone %."""
    out, i = b'', 0
    while i < len(text):
        if text[i:i + 1] == b'%':
            if text[i + 1:i + 2] != b'%':
                return None
            out += b'%'
            i += 2
        else:
            out += text[i:i + 1]
            i += 1
    return out


class Output:
    """Standard output cut into listing lines, the rest and the summary."""

    def __init__(self, data):
        self.problems = []
        self.whole = data == b'' or data.endswith(b'\n')
        if not self.whole:
            self.problems.append('Lines: standard output ends inside a line: %r'
                                 % data[-60:])
        lines = data.split(b'\n')[:-1] if data else []
        self.summary = None
        if (len(lines) >= 5 and lines[-5] == b''
                and lines[-4].startswith(b'rem File(s)')):
            self.summary = b'\n'.join(lines[-5:]) + b'\n'
            lines = lines[:-5]
        # A stopped run may end inside the summary block: its first whole
        # lines (the blank line, then "rem File(s)" ...) are no other text.
        self.partial_summary = []
        shape = (b'', b'rem File(s)', b'', b'rem Size')
        k = min(4, len(lines))
        while k and not all(l.startswith(s) if s else l == b''
                            for l, s in zip(lines[len(lines) - k:], shape)):
            k -= 1
        if self.summary is None and k:
            self.partial_summary = lines[len(lines) - k:]
            lines = lines[:len(lines) - k]
        self.listing = []       # (kind 'first' | 'later', raw path, line no)
        self.rest = []          # lines after the listing
        for i, l in enumerate(lines):
            if l.startswith(b'rem del '):
                kind, path = 'first', l[8:]
            elif l.startswith(b'    del '):
                kind, path = 'later', l[8:]
            else:
                self.rest.append(l)
                continue
            if self.rest:
                self.problems.append('Lines: listing line after other text: %r' % l)
            self.listing.append((kind, path, i))


def stderr_events(err, m):
    """Reads standard error as the prompt's sessions and the stop: returns
    (stop, rest, problems, sessions, runs_on) where stop is None, 'yes',
    'break' or 'message', rest the message line, sessions how many times the
    walk was suspended, runs_on whether every session went on."""
    problems, pos, ai, sessions, insession = [], 0, 0, 0, False
    answers = m.answers
    stop, rest = None, None
    while pos < len(err):
        if err.startswith(PROMPT, pos):
            pos += len(PROMPT)
            if not insession:
                sessions += 1
                insession = True
            if err.startswith(b'^C\n', pos):
                if ai < len(answers) and answers[ai] == 0x03:
                    ai += 1
                elif not m.breaks:
                    problems.append('Stop: "^C" at the prompt with no Ctrl-C '
                                    'answer and no break')
                stop, pos = 'break', pos + 3
                break
            if ai >= len(answers):
                problems.append('Stop: a prompt with no answer left')
                break
            a = answers[ai]
            ai += 1
            if a in YES:
                want, stop = b'yes.\n', 'yes'
            elif a in NO:
                want = b'no.\n'
                insession = False
            else:
                want = b'\n'
            if not err.startswith(want, pos):
                problems.append('Stop: answer %r echoed as %r, not %r'
                                % (bytes([a]), err[pos:pos + 8], want))
                return 'message', err[pos:], problems, sessions, False
            pos += len(want)
            if stop:
                if m.breaks and err.startswith(b'^C\n', pos):
                    pos += 3        # a break taken while the run ends
                break
        elif err.startswith(b'^C\n', pos):
            if not m.breaks:
                problems.append('Stop: "^C" without a break')
            stop, pos = 'break', pos + 3
            break
        else:
            line = err[pos:]
            if m.breaks and line.endswith(b'\n^C\n'):
                line = line[:-3]    # a break taken while the run ends
                pos += 3
            if not line.endswith(b'\n') or line.count(b'\n') != 1:
                problems.append('Stop: standard error is not one message '
                                'line: %r' % line[:200])
            stop, rest, pos = 'message', line.rstrip(b'\n'), len(err)
            break
    if pos < len(err):
        problems.append('Stop: standard error goes on after the stop: %r'
                        % err[pos:pos + 200])
    if sessions > len(m.keys):
        problems.append('Stop: %d prompts for %d keys' % (sessions, len(m.keys)))
    return stop, rest, problems, sessions, stop is None


def check_sim(lines, args, r, twin=None):
    """Problems of one run (a Result) of the machine; see the module
    docstring. Raises dosmodel.Unmodelled for a machine the model does not
    state."""
    if r.status == 'timeout':
        return ['Sim: no end within %d s' % TIMEOUT]
    if r.status == 98:
        return ['Sim: bad fixture: %r' % r.stderr[:300]]
    if r.status == 99:
        return ['Sim: fault: %r' % r.stderr[:300]]
    m = Machine(lines)
    plan = Plan(m, args)
    p = []
    out = Output(r.stdout)
    p += out.problems
    stop, message, errp, sessions, runs_on = stderr_events(r.stderr, m)
    p += errp

    start = m.current
    startdir = m.cwd[start]
    st = r.state
    if st is None or st['current'] is None:
        p.append('Sim: no final state written')
        st = None

    dos_abort = (r.status == 0 and stop == 'break' and r.stderr == b'^C\n'
                 and m.breaks)
    if dos_abort:
        # DOS's own break handler, before the program has set its own:
        # the program ends at once, before it did anything.
        if r.stdout:
            p.append('Stop: a break DOS took ends the program before it '
                     'wrote anything, yet standard output holds %r'
                     % r.stdout[:200])
        if st and (st['current'] != start or any(
                st['cwd'].get(d) != b'\\' + m.cwd[d].path() for d in m.order)):
            p.append('Restored: a break DOS took changed the drives: %r' % st)
        return p

    def resolve(raw):
        path = decode_path(raw)
        if path is None:
            return None, 'Lines: a lone %% in %r' % raw
        node = m.resolve_file(path)
        if node is None:
            return None, 'Safe: %r names no file of the machine' % raw
        return node, None

    lp, named, firsts = listing_problems(out, plan, resolve, r.status == 0)
    p += lp

    # How the run ended.
    allowed = set(x for x in (plan.stop or ()) if x != 'usage')
    if m.dtafail:
        allowed.add(MSG_DTA)
    if m.heap is not None or m.farmem is not None:
        allowed.add(MSG_MEM)
    if m.outcap is not None:
        allowed.add(MSG_OUT)
    usage_stop = plan.stop is not None and 'usage' in plan.stop
    if out.rest and not usage_stop:
        p.append('Lines: text other than listing lines: %r' % out.rest[:3])

    if r.status == 0:
        if stop is not None:
            p.append('Stop: status 0 after a stop (%s %r)' % (stop, message))
        if plan.stop is not None:
            p.append('Stop: status 0, but the machine stops the run: %r'
                     % sorted(plan.stop, key=str))
        if out.summary is None:
            p.append('Lines: status 0 without the summary block')
        if out.rest:
            p.append('Lines: status 0 with other text: %r' % out.rest[:3])
        if plan.stop is None:
            p += complete(plan, named, firsts)
        if out.summary is not None:
            want = counted(named, firsts)
            if out.summary != want:
                p.append('Counted: summary %r, but the lines make %r'
                         % (out.summary, want))
        if st:
            if st['current'] != start:
                p.append('Restored: current drive %r, started on %r'
                         % (st['current'], start))
            for d in m.order:
                want = b'\\' + plan.final[d].path()
                if st['cwd'].get(d) != want:
                    p.append('Restored: drive %s ends in %r, not %r'
                             % (d.decode(), st['cwd'].get(d), want))
    elif r.status == 1:
        if out.summary is not None:
            p.append('Lines: status 1 but the whole summary block was written')
        if stop == 'message':
            if message not in allowed:
                p.append('Stop: message %r, but the machine holds only %r'
                         % (message, sorted(allowed)))
        elif stop == 'yes':
            pass
        elif stop == 'break':
            if not m.breaks and 0x03 not in m.answers:
                p.append('Stop: a break without break or Ctrl-C')
        elif usage_stop and not out.rest and m.outcap is not None:
            p.append('Stop: the usage text did not fit the disk (%d bytes), '
                     'and no message says why the run stopped' % m.outcap)
        elif not (usage_stop and out.rest):
            p.append('Stop: status 1 without a cause (no message, no usage)')
        if out.rest and stop is not None:
            p.append('Lines: usage text and a stop besides: %r' % out.rest[:2])
        # A stop of the machine's own, at argument k: the walks before it
        # were complete, and so is the listing of their groups.
        own = (not m_lines(m) and plan.stop is not None and
               ((stop == 'message' and message in plan.stop) or
                (stop is None and usage_stop and out.rest)))
        if own:
            p += complete_before(plan, named, len(plan.steps) - 1)
        if st:
            if st['current'] != start:
                p.append('Restored: current drive %r after the stop, started '
                         'on %r' % (st['current'], start))
            for d in m.order:
                want = b'\\' + m.cwd[d].path()
                if st['cwd'].get(d) != want:
                    p.append('Restored: drive %s ends in %r after the stop, not %r'
                             % (d.decode(), st['cwd'].get(d), want))
    else:
        p.append('Stop: exit status %r' % (r.status,))
    if st:
        for d in m.order:
            if d not in plan.touched and d != start:
                want = b'\\' + m.cwd[d].path()
                if st['cwd'].get(d) != want:
                    p.append('Restored: drive %s, which no argument reached, '
                             'ends in %r, not %r' % (d.decode(),
                                                     st['cwd'].get(d), want))
    if twin is not None:
        p += twin_relation(m, r, twin, stop, message, plan, runs_on)
    return p


def listing_problems(out, plan, resolve, complete_run):
    """Safe, Once and Order over the listing lines of out (an Output).
    resolve(raw path) gives (node, None) or (None, problem); a node has
    key(), listable(), full(), parent and rank() (its place in its
    directory's search order). Returns (problems, named, firsts): named
    maps each node to (kind, line index), firsts each key to its first
    copy."""
    p = []
    named = {}        # node -> (kind, index in listing)
    firsts = {}       # key -> node of its rem del line
    laters = set()
    lastidx = -1
    lastrank = {}     # (directory, argument) -> rank of its last later copy
    for n, (kind, raw, _) in enumerate(out.listing):
        node, problem = resolve(raw)
        if node is None:
            p.append(problem)
            continue
        if not node.listable():
            p.append('Safe: %s is not an ordinary file (%s)'
                     % (show(raw), node.why_not()))
        if node not in plan.files:
            p.append('Safe: %s lies in no walked tree' % show(raw))
        if node in named:
            p.append('Once: %s is named twice' % show(raw))
        named[node] = (kind, n)
        idx = plan.files.get(node, lastidx)
        if kind == 'first':
            if node.key() in firsts:
                p.append('Once: a second rem del line for the key of %s' % show(raw))
            firsts.setdefault(node.key(), node)
            nxt = out.listing[n + 1] if n + 1 < len(out.listing) else None
            if nxt is None:
                if complete_run:
                    p.append('Safe: rem del line %s is not followed by its '
                             'second copy' % show(raw))
            else:
                nn, _ = resolve(nxt[1])
                if nxt[0] != 'later' or nn is None or nn.key() != node.key():
                    p.append('Safe: rem del line %s is not followed by its '
                             'second copy but by %s' % (show(raw), show(nxt[1])))
        else:
            laters.add(node)
            f = firsts.get(node.key())
            if f is None:
                p.append('Safe: later copy %s has no earlier rem del line'
                         % show(raw))
            elif f is node:
                p.append('Safe: %s is its own first copy' % show(raw))
            elif plan.files.get(f, idx) > idx:
                p.append('Order: first copy %s is met in a later argument '
                         'than its copy %s' % (show(f.full()), show(raw)))
            if idx < lastidx:
                p.append('Order: %s (argument %d) comes after lines of '
                         'argument %d' % (show(raw), idx + 1, lastidx + 1))
            lastidx = max(lastidx, idx)
            # One directory's files are met in its search order.
            at = (node.parent, idx)
            if at in lastrank and node.rank() < lastrank[at]:
                p.append('Order: %s comes after a later entry of its '
                         'directory' % show(raw))
            lastrank[at] = node.rank()
    for key, f in firsts.items():
        if f in laters:
            p.append('Safe: first copy %s is also named as a later copy'
                     % show(f.full()))
    return p, named, firsts


def complete(plan, named, firsts):
    p = []
    groups = plan.groups()
    want = set(f for g in groups.values() for f in g)
    for f in sorted(want - set(named), key=lambda n: n.full()):
        p.append('Complete: %s (with %d copies in the walked trees) is not '
                 'named' % (show(f.full()), len(groups[f.key()]) - 1))
    for f in sorted(set(named) - want, key=lambda n: n.full()):
        if f in plan.files:
            p.append('Complete: %s is named but has no copy' % show(f.full()))
    for key, g in groups.items():
        n = sum(1 for f in g if f in named and named[f][0] == 'first')
        if n != 1 and all(f in named for f in g):
            p.append('Complete: group %s has %d rem del lines' % (show(key[0]), n))
    return p


def complete_before(plan, named, k):
    """Complete over the files the walks of the arguments before the k-th
    meet, for a run that stopped in the k-th."""
    g = {}
    for f, idx in plan.files.items():
        if idx < k:
            g.setdefault(f.key(), []).append(f)
    p = []
    for key, members in g.items():
        if len(members) > 1:
            for f in members:
                if f not in named:
                    p.append('Complete: %s (with %d copies in the walks before '
                             'the stop) is not named' % (show(f.full()), len(members) - 1))
    return p


def counted(named, firsts):
    files = len(named)
    kept = sum(1 for k, _ in named.values() if k == 'first')
    size = sum(f.size for f in named)
    sizekept = sum(f.size for f, (k, _) in named.items() if k == 'first')
    return summary(files, kept, size, sizekept)


def strip_sessions(err):
    """Standard error without the prompt's lines."""
    out = err
    for tail in (b'no.\n', b'\n'):
        out = out.replace(PROMPT + tail, b'')
    return out


def twin_relation(m, r, t, stop, message, plan, runs_on):
    p = []
    if t.status not in (0, 1):
        return ['Twin: the run without injected events ends with %r %r'
                % (t.status, t.stderr[:200])]
    rl = r.stdout.split(b'\n')
    tl = t.stdout.split(b'\n')
    whole_r = rl[:-1]
    if whole_r != tl[:len(whole_r)]:
        at = next(i for i, (a, b) in enumerate(zip(whole_r + [None], tl + [None]))
                  if a != b)
        p.append('Twin: line %d is %r, the run without injected events has %r'
                 % (at + 1, (whole_r + [None])[at], (tl + [None])[at]))
        return p
    only = set(m_lines(m))
    if r.status == 0 and r.stdout != t.stdout:
        p.append('Twin: a complete run wrote %d bytes, the twin %d'
                 % (len(r.stdout), len(t.stdout)))
    # Where the disk is small, a line that did not fit may only come to
    # light after a later stop: then that stop's message is the one shown.
    if (stop == 'message' and plan.stop and message in plan.stop
            and m.outcap is None):
        if r.stdout != t.stdout:
            p.append('Twin: stopped where the twin stops (%r) with %d bytes '
                     'written, the twin %d' % (message, len(r.stdout),
                                               len(t.stdout)))
    keys_only = only <= {'key', 'answer'}
    if keys_only and runs_on:
        if (r.status, r.stdout) != (t.status, t.stdout):
            p.append('Twin: every key answered "go on", yet the run differs '
                     'from the twin: status %r/%r, %d/%d bytes'
                     % (r.status, t.status, len(r.stdout), len(t.stdout)))
        elif strip_sessions(r.stderr) != t.stderr:
            p.append('Twin: standard error %r, the twin %r'
                     % (r.stderr[:200], t.stderr[:200]))
    if only == {'outcap'}:
        cap = m.outcap
        if len(t.stdout) <= cap:
            if (r.status, r.stdout, r.stderr) != (t.status, t.stdout, t.stderr):
                p.append('Twin: the script (%d bytes) fits the disk (%d), yet '
                         'the run differs from the twin: status %r, %d bytes, '
                         '%r' % (len(t.stdout), cap, r.status, len(r.stdout),
                                 r.stderr[:100]))
        else:
            late = t.status == 1 and r.stderr == t.stderr
            if r.status != 1 or (r.stderr != MSG_OUT + b'\n' and not late):
                p.append('Twin: the script (%d bytes) overflows the disk (%d), '
                         'yet status %r, %r' % (len(t.stdout), cap, r.status,
                                                r.stderr[:100]))
            if len(r.stdout) > cap:
                p.append('Twin: %d bytes on a disk of %d' % (len(r.stdout), cap))
            nxt = tl[len(whole_r)] + b'\n' if len(whole_r) < len(tl) - 1 else b''
            if len(r.stdout) + len(nxt) <= cap:
                p.append('Twin: the next line %r (%d bytes) would still fit '
                         'after %d of %d bytes' % (nxt, len(nxt), len(r.stdout),
                                                   cap))
    return p


def m_lines(m):
    """Injected directive words of the machine (from the parsed fields)."""
    out = []
    if m.keys:
        out.append('key')
    if m.answers:
        out.append('answer')
    if m.dtafail or m.heap is not None:
        out.append('fail')
    if m.breaks:
        out.append('break')
    if m.outcap is not None:
        out.append('outcap')
    if m.farmem is not None:
        out.append('farmem')
    return out
