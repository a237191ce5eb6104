#!/usr/bin/env python3
"""Runs golden cases (tests/cases/*.case) against one build of kesp.

    golden.py --build sim --kesp build/kesp-sim tests/cases
    golden.py --build sim --kesp build/kesp-sim tests/cases/run-root.case ...

A case names its fixture, its program (kesp unless it says `run kespchk`),
its arguments and everything the run must produce (see
tests/cases/FORMAT.md). parse_case() reads a case file into a dict that
every build's runner shares, and fixture.py its fixture lines; a runner
lays out the fixture its own way, runs the program it is given and returns
what it saw, and compare() checks that against the case. The sim's runner
is here; the host's is tests/hostrun.py and DOSBox's tests/dosbox/dosrun.py
(RUNNER_MODULES). kespchk is the program of the same build: --kespchk, or
the kesp program's path with kespchk for kesp in its file name.
"""

import argparse
import difflib
import os
import re
import subprocess
import sys
import tempfile

TIMEOUT = 20  # seconds per run

_ESCAPE = re.compile(rb'\\x([0-9A-Fa-f]{2})')


class CaseError(Exception):
    """A case file that does not follow the format."""


class Skip(Exception):
    """Raised by a runner for a case its build cannot express; the message
    says why."""


def unescape(text):
    """Bytes of `text` with each \\xHH turned into that byte.

    `text` is bytes or ASCII str. Every other backslash stays itself."""
    if isinstance(text, str):
        text = text.encode('ascii')
    return _ESCAPE.sub(lambda m: bytes([int(m.group(1), 16)]), text)


def islead(b):
    """First byte of a Shift-JIS double-byte character."""
    return 0x81 <= b <= 0x9F or 0xE0 <= b <= 0xFC


def split_keep(path):
    """Names of a path (bytes) split at separator backslashes only: a 5Ch
    that is the second byte of a double-byte character is none. Empty
    names are kept: b'\\A' gives [b'', b'A'], b'A\\' gives [b'A', b'']."""
    names, cur, i = [], b'', 0
    while i < len(path):
        b = path[i]
        if islead(b) and i + 1 < len(path):
            cur += path[i:i + 2]
            i += 2
            continue
        if b == 0x5C:
            names.append(cur)
            cur = b''
        else:
            cur += bytes([b])
        i += 1
    return names + [cur]


def split_path(rest):
    """Names of a path (bytes) after its drive, as split_keep() splits
    them, empty names dropped."""
    return [n for n in split_keep(rest) if n]


def escape(data):
    """Printable form of bytes, as a case file writes them: \\xHH for every
    byte outside 0x20..0x7E and for both bytes of a Shift-JIS character
    (so that a second byte 0x5C does not pass for a backslash)."""
    out = []
    i = 0
    while i < len(data):
        b = data[i]
        if islead(b) and i + 1 < len(data):
            out.append('\\x%02X\\x%02X' % (b, data[i + 1]))
            i += 2
            continue
        out.append(chr(b) if 0x20 <= b <= 0x7E else '\\x%02X' % b)
        i += 1
    return ''.join(out)


def parse_case(path):
    """Reads one case file into a dict:

    fixture  directive lines for the machine (drives, d, f, key, fail, ...),
             as text, in file order
    program  'kesp', or 'kespchk' for a case that says `run kespchk`
    args     list of bytes, one per `arg` line
    status   expected exit status (int)
    finals   {'current': b'C', 'cwd': {b'C': b'\\WORK', ...}, 'xms': N},
             raw bytes; only what the case names (None, {} when not)
    stdout   expected bytes, LF line ends
    stderr   expected bytes, LF line ends
    files    [(path, data)] of the `--- file PATH` blocks, raw bytes: files
             the fixture holds besides its `f` lines
    """
    with open(path, 'rb') as f:
        raw = f.read()
    if b'\r' in raw:
        raise CaseError('%s: CR in file; use LF line ends' % path)
    lines = raw.split(b'\n')
    if lines and lines[-1] == b'':
        lines.pop()

    case = {'path': path, 'fixture': [], 'program': None, 'args': [],
            'status': None, 'finals': {'current': None, 'cwd': {}, 'xms': None},
            'stdout': b'', 'stderr': b'', 'files': []}

    i = 0
    while i < len(lines) and not lines[i].startswith(b'--- '):
        line = lines[i]
        lineno = i + 1
        i += 1
        stripped = line.strip()
        if not stripped or stripped.startswith(b'#'):
            continue
        word = stripped.split()[0].decode('ascii', 'replace')
        if word == 'arg':
            # The rest of the line after "arg " exactly.
            if not line.startswith(b'arg ') or len(line) <= 4:
                raise CaseError('%s:%d: arg needs text' % (path, lineno))
            case['args'].append(unescape(line[4:]))
        elif word == 'status':
            parts = stripped.split()
            if len(parts) != 2 or not parts[1].isdigit():
                raise CaseError('%s:%d: status N' % (path, lineno))
            if case['status'] is not None:
                raise CaseError('%s:%d: second status' % (path, lineno))
            case['status'] = int(parts[1])
        elif word == 'run':
            parts = stripped.split()
            if len(parts) != 2 or parts[1] not in (b'kesp', b'kespchk'):
                raise CaseError('%s:%d: run kesp | run kespchk' % (path, lineno))
            if case['program'] is not None:
                raise CaseError('%s:%d: second run' % (path, lineno))
            case['program'] = parts[1].decode()
        elif word == 'final':
            parts = stripped.split()
            if len(parts) == 3 and parts[1] == b'current':
                case['finals']['current'] = parts[2].upper()
            elif len(parts) == 4 and parts[1] == b'cwd':
                case['finals']['cwd'][parts[2].upper()] = unescape(parts[3])
            elif len(parts) == 3 and parts[1] == b'xms' and parts[2].isdigit():
                case['finals']['xms'] = int(parts[2])
            else:
                raise CaseError('%s:%d: final current C | final cwd D DIR | '
                                'final xms N' % (path, lineno))
        else:
            case['fixture'].append(line.decode('ascii'))
    if case['status'] is None:
        raise CaseError('%s: no status line' % path)
    if case['program'] is None:
        case['program'] = 'kesp'

    seen = set()
    while i < len(lines):
        head = lines[i].decode('ascii', 'replace')
        i += 1
        name = head[4:].strip()
        words = name.split()
        if len(words) == 2 and words[0] == 'file':
            name = 'file ' + words[1]
        elif name not in ('stdout', 'stderr'):
            raise CaseError('%s:%d: unknown block %r' % (path, i, head))
        if name in seen:
            raise CaseError('%s:%d: second %s block' % (path, i, name))
        seen.add(name)
        body = []
        noeol = False
        while i < len(lines) and not lines[i].startswith(b'--- '):
            body.append(lines[i])
            i += 1
        if i < len(lines) and lines[i].rstrip() == b'--- noeol':
            noeol = True
            i += 1
        data = b''.join(unescape(l) + b'\n' for l in body)
        if noeol and data:
            data = data[:-1]
        if words[0] == 'file':
            case['files'].append((unescape(words[1]), data))
        else:
            case[name] = data
    return case


def parse_state(data):
    """The sim's final state file: {'current': b'C', 'cwd': {b'C': ...},
    'xms': N, 'made': [...]}, the number of extended memory blocks still
    held (None when the file does not say) and the files the program made
    and left behind."""
    state = {'current': None, 'cwd': {}, 'xms': None, 'made': []}
    for line in data.split(b'\n'):
        parts = line.split()
        if len(parts) == 2 and parts[0] == b'current':
            state['current'] = parts[1].upper()
        elif len(parts) == 3 and parts[0] == b'cwd':
            state['cwd'][parts[1].upper()] = unescape(parts[2])
        elif len(parts) == 2 and parts[0] == b'xms' and parts[1].isdigit():
            state['xms'] = int(parts[1])
        elif len(parts) == 2 and parts[0] == b'made':
            state['made'].append(unescape(parts[1]))
    return state


def run_sim(case, kesp):
    """Runs the sim build of the case's program (kesp is its path) on one
    case; returns (status, stdout, stderr, state or None)."""
    with tempfile.TemporaryDirectory(prefix='kesp-golden-') as tmp:
        statefile = os.path.join(tmp, 'state')
        env = dict(os.environ)
        env['KESP_SIM'] = os.path.abspath(case['path'])
        env['KESP_SIM_STATE'] = statefile
        argv = [os.fsencode(kesp)] + case['args']
        # Standard output in a file, as on a disk: a write that falls short
        # (outcap) can be cut back there.
        with open(os.path.join(tmp, 'stdout'), 'w+b') as out:
            try:
                p = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=subprocess.PIPE,
                                   timeout=TIMEOUT)
            except subprocess.TimeoutExpired as e:
                out.seek(0)
                return ('timeout after %d s' % TIMEOUT, out.read(),
                        e.stderr or b'', None)
            out.seek(0)
            stdout = out.read()
        state = None
        if os.path.exists(statefile):
            with open(statefile, 'rb') as f:
                state = parse_state(f.read())
        return p.returncode, stdout, p.stderr, state


def load_runner(build):
    """The run(case, program) function of a build, which runs the program
    at that path, kesp or kespchk as case['program'] says. The sim's is
    here; every other build's lives in its own module, beside this file or
    in the build's folder of tests/, named by RUNNER_MODULES, and may raise
    Skip."""
    if build == 'sim':
        return run_sim
    import importlib
    import testpath  # noqa: F401  (the tests' folders, for a run by hand)
    return importlib.import_module(RUNNER_MODULES[build]).run


RUNNER_MODULES = {'host': 'hostrun', 'dos': 'dosrun', 'win': 'winrun',
                  'freedos': 'fdrun', 'dosx': 'dosxrun'}


def show_lines(data):
    """Lines of `data` for a diff, escaped; a missing final LF is marked."""
    if not data:
        return []
    parts = data.split(b'\n')
    out = [escape(p) for p in parts[:-1]]
    if parts[-1]:
        out.append(escape(parts[-1]) + '   <no line feed at end>')
    return out


def compare(case, status, stdout, stderr, state, crlf=False):
    """List of problem reports (strings); empty when the run matched."""
    problems = []
    want_out, want_err = case['stdout'], case['stderr']
    if state and state.get('screen'):
        # Standard error read off a text screen: no blank at a line's end.
        want_err = re.sub(rb' +(?=\n)', b'', want_err)
    if crlf:
        want_out = want_out.replace(b'\n', b'\r\n')
        want_err = want_err.replace(b'\n', b'\r\n')
    for name, want, got in (('stdout', want_out, stdout),
                            ('stderr', want_err, stderr)):
        if want != got:
            diff = difflib.unified_diff(show_lines(want), show_lines(got),
                                        'expected ' + name, 'actual ' + name,
                                        lineterm='')
            problems.append('%s differs:\n%s' % (name, '\n'.join(diff)))
    if status != case['status']:
        problems.append('exit status: expected %s, got %s'
                        % (case['status'], status))
    # No program leaves a file it made (kespchk's folder probe) behind.
    for path in (state or {}).get('made') or ():
        problems.append('a file the program made is left: %s' % escape(path))
    finals = case['finals']
    xms = finals.get('xms')
    if finals['current'] is not None or finals['cwd'] or xms is not None:
        if state is None:
            problems.append('no final state written')
        else:
            if (finals['current'] is not None
                    and finals['current'] != state['current']):
                problems.append('final current drive: expected %s, got %s'
                                % (escape(finals['current']),
                                   escape(state['current'] or b'(none)')))
            for drive, want in sorted(finals['cwd'].items()):
                got = state['cwd'].get(drive)
                if got != want:
                    problems.append(
                        'final cwd of %s: expected %s, got %s'
                        % (escape(drive), escape(want),
                           '(none)' if got is None else escape(got)))
            if xms is not None:
                if state.get('xms') is None:
                    problems.append('no final xms')
                elif state['xms'] != xms:
                    problems.append('XMS blocks held at the end: expected %d, '
                                    'got %d' % (xms, state['xms']))
    return problems


def report(case, result, what, crlf=False):
    """The exit status of a test that runs one case: its problems printed,
    or 'ok' and what it shows."""
    problems = compare(case, *result, crlf=crlf)
    for p in problems:
        print('FAIL ' + p.replace('\n', '\n  '))
    if not problems:
        print('ok   ' + what)
    return 1 if problems else 0


def kespchk_beside(kesp):
    """The kespchk program of kesp's build: 'kesp' in the file name becomes
    'kespchk', in the same case (build/kesp-sim -> build/kespchk-sim,
    build/KESP.COM -> build/KESPCHK.COM); None without 'kesp' in it."""
    head, name = os.path.split(kesp)
    at = name.lower().find('kesp')
    if at < 0:
        return None
    chk = 'CHK' if name[at:at + 4].isupper() else 'chk'
    return os.path.join(head, name[:at + 4] + chk + name[at + 4:])


def case_files(paths):
    files = []
    for p in paths:
        if os.path.isdir(p):
            files.extend(sorted(os.path.join(p, n) for n in os.listdir(p)
                                if n.endswith('.case')))
        else:
            files.append(p)
    return files


def main():
    ap = argparse.ArgumentParser(description='Run kesp golden cases.')
    ap.add_argument('--build', required=True,
                    choices=['sim'] + sorted(RUNNER_MODULES))
    ap.add_argument('--kesp', required=True, help='the program to run')
    ap.add_argument('--kespchk', help='the kespchk program of the same build, '
                    'for cases that say "run kespchk" (default: beside --kesp)')
    ap.add_argument('cases', nargs='+', help='case files or folders of them')
    opts = ap.parse_args()
    runner = load_runner(opts.build)
    programs = {'kesp': opts.kesp,
                'kespchk': opts.kespchk or kespchk_beside(opts.kesp)}

    passed = failed = skipped = 0
    for path in case_files(opts.cases):
        name = os.path.basename(path)
        try:
            case = parse_case(path)
        except (CaseError, OSError, UnicodeDecodeError) as e:
            print('FAIL %s: bad case file: %s' % (name, e))
            failed += 1
            continue
        program = programs[case['program']]
        if program is None:
            print('FAIL %s: no kespchk program: give --kespchk' % name)
            failed += 1
            continue
        try:
            result = runner(case, program)
        except Skip as e:
            print('SKIP %s: %s' % (name, e))
            skipped += 1
            continue
        except CaseError as e:
            # The runner's reader of the fixture lines refuses one.
            print('FAIL %s: bad case file: %s' % (name, e))
            failed += 1
            continue
        except OSError as e:
            print('FAIL %s: cannot run %s: %s' % (name, program, e))
            failed += 1
            continue
        problems = compare(case, *result, crlf=opts.build in ('dos', 'dosx', 'win', 'freedos'))
        if problems:
            print('FAIL %s' % name)
            for p in problems:
                print('  ' + p.replace('\n', '\n  '))
            failed += 1
        else:
            passed += 1
    print('%d passed, %d failed, %d skipped' % (passed, failed, skipped))
    if failed:
        return 1
    return SKIPPED if skipped and not passed else 0


SKIPPED = 77  # every case skipped: ctest reports the test as skipped


if __name__ == '__main__':
    # Runner modules import this file as `golden`: let them share this copy,
    # so that the Skip they raise is the one main() catches.
    sys.modules.setdefault('golden', sys.modules[__name__])
    sys.exit(main())
