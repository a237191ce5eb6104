#!/usr/bin/env python3
"""End to end under Wine: kesp writes its script, Wine's cmd.exe runs it
exactly as written, and the trees must then hold every first copy and
every unique file byte for byte, and none of the later copies.

    scriptrun.py KESP_EXE HOST_KESP

The Windows program walks two trees on two drives (D: and E:, host
directories mapped into a prefix of the run's own), with copies across the
drives and within one. Their names hold a blank and each character the
interpreter reads specially (% & ( ) [ ] { } ^ = ; ! ' + , ~ `), in files
and in directory names, and letters of the OEM code page (u and e with
accents). Beside them lie the unique files a misread line would delete
instead (`a` and `b.txt` for `a b.txt`, `pq.txt` for `p%q.txt`, ...), and
files that differ from a copy only in size, date or time. Names the script
cannot carry (with `!`, device names such as nul.txt, COM1 or aux.c, names
outside the code page or that it would only approximate) are entries kesp
never lists nor walks: each lies on both drives as a would-be copy, and a
directory of such a name holds a would-be copy of a listed file; all of
them must be absent from the script and present after it.

The host program's script is then run the same way: Wine reaches / as Z:,
the drive the host program writes. Its trees are ASCII, with the same
characters, and names with `!`, device names and names Windows cannot
hold (`"`, `:`, `*`, ...), which it must never list either.

Every file's bytes are its own (copies share name, size, date and time,
never contents), so a file deleted in another's place shows. Times are
whole even seconds: Windows and DOS time words count two seconds.
Exits 0 when all is well, 1 on a failure, 77 when Wine is missing.
"""

import calendar
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import time

import winelib
from checks import Tally

QUOTED = set(' &()[]{}^=;!\'+,`~')
T0 = calendar.timegm((2021, 3, 4, 5, 6, 8))  # even seconds
DAY = 86400

# Names cmd would split, expand or reinterpret were they written bare.
SPECIAL = ['a b.txt', 'p%q.txt', 'x%y%z.txt', 'p%1.txt', 'amp&x.txt', 'par(x).txt',
           'br[x].txt', 'cu{x}.txt', 'car^x.txt', 'eq=x.txt', 'sc;x.txt', "ap'x.txt",
           'pl+x.txt', 'co,x.txt', 'ti~x.txt', 'bq`x.txt', '100%', '%KESPVAR%.txt']
OEM = ['\u00fc.txt', '\u00e9.txt', 'Z\u00fcrich caf\u00e9.txt']
SAFE_DIRS = ['dir & (1)', '100% [x]', 'e=f;g,h', "o'k+{~}`^", 'a b', 'p%q']
OEM_DIRS = ['M\u00fcller \u00e9']
# What a misread line would delete instead: `del D:\a b.txt` bare deletes
# D:\a and b.txt, an undoubled `%q.txt` leaves pq.txt, `%KESPVAR%.txt`
# hit.txt (ENV), a caret is dropped, a best-fit conversion writes a for
# a-macron, ...
DECOYS = ['a', 'b.txt', 'pq.txt', 'xz.txt', 'p.txt', 'amp', 'x.txt', 'par', 'carx.txt',
          'eq', 'sc', 'co', 'dir', '100', 'a.txt', 'u.txt', 'pl', 'hit.txt']
# Names a script cannot carry.
BANG = ['bang!x.txt', 'hi!.txt', '!']
DEVICES = ['nul.txt', 'COM1', 'aux.c', 'Con', 'lpt9.log', 'prn.tar.gz', 'nul']
FOREIGN = ['\u65e5\u672c.txt', '\u0101.txt', '\u016f.txt']  # not in 437; a-macron best-fits to a
BAD_DIRS_WIN = ['wow!', 'aux', 'com3.d', '\u65e5\u672c']
# Names no Windows program sees as they are.
NOWIN = ['q"x.txt', 'co:x.txt', 'st*x.txt', 'qu?x.txt', 'pi|x.txt', 'lt<x.txt',
         'bs\\x.txt', 'tab\tx.txt']
BAD_DIRS_HOST = ['wow!', 'aux', 'com3.d', 'q"d']
# The scripts run with this set; any other variable a misread line would
# expand must be unset. A directory deleted whole asks first: the answers
# on standard input are no.
ENV = {'KESPVAR': 'hit'}
NOES = b'n\r\n' * 1000


TALLY = Tally()
check = TALLY.check


class Tree:
    """The files of a run: each with its host path, the path the script
    names it by, its bytes and time, and whether kesp walks it (false for
    names it never lists, whatever lies in their directories, and files
    outside the paths walked)."""

    def __init__(self):
        self.files = []

    def add(self, host, shown, size, when, walked=True):
        data = hashlib.sha256(shown.encode('utf-8')).digest()
        data = (data * (size // len(data) + 1))[:size]
        self.files.append(dict(host=host, shown=shown, data=data, when=when,
                               walked=walked, name=host.rsplit('/', 1)[-1]))

    def make(self):
        hosts = [f['host'] for f in self.files]
        assert len(set(hosts)) == len(hosts), 'a fixture path twice'
        for f in self.files:
            os.makedirs(os.path.dirname(f['host']), exist_ok=True)
            with open(f['host'], 'wb') as out:
                out.write(f['data'])
            os.utime(f['host'], (f['when'], f['when']))

    def groups(self):
        """{(name, size, time): [file...]} of the walked files with copies."""
        by = {}
        for f in self.files:
            if f['walked']:
                by.setdefault((f['name'], len(f['data']), f['when']), []).append(f)
        return {k: v for k, v in by.items() if len(v) > 1}


def written(path):
    """How kesp writes a path: '%' doubled, quoted when it holds a character
    the interpreter would split or reinterpret at."""
    form = path.replace('%', '%%')
    return '"%s"' % form if any(c in QUOTED for c in path) else form


def check_script(label, script, tree, encoding, crlf, first):
    """Checks the script names exactly the walked files with copies, each
    path as kesp must write it, one first copy per group before its later
    copies (on the path walked first, `first`, when a copy lies there), and
    ends with the summary block. Returns the set of paths on later-copy
    lines (as the script names them), or None when it cannot be read."""
    if crlf:
        check(script.endswith(b'\r\n') and script.count(b'\n') == script.count(b'\r\n'),
              label + ': every line ends in CR LF')
    try:
        text = script.decode(encoding)
    except UnicodeDecodeError as e:
        check(False, label + ': script in %s' % encoding, str(e))
        return None
    lines = text.replace('\r\n', '\n').split('\n')
    if not check(len(lines) > 6 and lines[-1] == '', label + ': script ends with a line',
                 text):
        return None
    listing, summary = lines[:-6], lines[-6:-1]
    groups = tree.groups()
    bypath = {written(f['shown']): (k, f) for k, fs in groups.items() for f in fs}
    never = {written(f['shown']) for f in tree.files if not f['walked']}
    seen, firsts, later, bad, named = set(), {}, set(), [], []
    for line in listing:
        kind, _, path = line.partition('del ')
        if path in never or path.strip('"').replace('%%', '%') in never:
            named.append(line)
        elif kind not in ('rem ', '    ') or path not in bypath:
            bad.append(line)
        elif path in seen:
            bad.append('twice: ' + line)
        else:
            seen.add(path)
            key, f = bypath[path]
            if kind == 'rem ':
                if key in firsts:
                    bad.append('a second first copy: ' + line)
                firsts[key] = f
            else:
                if key not in firsts:
                    bad.append('a later copy before its first: ' + line)
                later.add(f['shown'])
    check(not named, label + ': names it cannot carry never listed', '\n  '.join(named))
    check(not bad, label + ': every line names a walked copy as kesp writes it',
          '\n  '.join(bad) + '\n  script:\n' + text)
    missing = sorted(set(bypath) - seen)
    check(not missing, label + ': every walked copy is named', '\n  '.join(missing))
    wrong = [f['shown'] for k, f in firsts.items() if not f['shown'].startswith(first)
             and any(g['shown'].startswith(first) for g in groups[k])]
    check(not wrong, label + ': a first copy lies on the path walked first',
          '\n  '.join(wrong))
    sizes = {f['shown']: len(f['data']) for f in tree.files}
    nlisted = sum(len(v) for v in groups.values())
    blisted = sum(len(f['data']) for v in groups.values() for f in v)
    bgone = sum(sizes[p] for p in later)
    want = ['', 'rem File(s)  %10d       to %10d' % (nlisted, len(groups)), '',
            'rem Size     %10d bytes to %10d bytes' % (blisted, blisted - bgone),
            'rem            (%7dk)     to   (%7dk)' % (blisted // 1024, (blisted - bgone) // 1024)]
    check(summary == want, label + ': the summary block ends the script',
          'got:\n' + '\n'.join(summary) + '\nwant:\n' + '\n'.join(want))
    return later


def wine(label, top, argv, cwd, stdin=None):
    """winelib.run, a run that hangs counted as a failure (None)."""
    try:
        if stdin is None:
            return winelib.run(top, argv, cwd=cwd, extra_env=ENV)
        with tempfile.TemporaryFile() as f:
            f.write(stdin)
            f.seek(0)
            return winelib.run(top, argv, cwd=cwd, stdin=f, extra_env=ENV)
    except subprocess.TimeoutExpired as e:
        check(False, label + ': finishes', 'timed out; stdout so far:\n%s'
              % (e.stdout or b'').decode('latin-1')[-3000:])
        return None


def run_script(label, top, script, where, name, tree, later):
    """Runs the script as written with `cmd /c` from `where` (the host
    directory of drive S:), then checks every file against its line."""
    with open(os.path.join(where, name), 'wb') as f:
        f.write(script)
    r = wine(label, top, ['cmd', '/c', 'S:\\' + name], where, stdin=NOES)
    if r is None:
        out = '(no output: timed out)'
    else:
        out = r.stdout.decode('latin-1')
        check(r.returncode == 0, label + ': cmd status 0', 'status %d' % r.returncode)
        complaints = [l for l in out.splitlines()
                      if any(w in l.lower() for w in ('not find', 'not found', 'denied',
                                                      'syntax', 'recognize', 'sure'))]
        check(not complaints and not r.stderr, label + ': cmd reports no trouble',
              '\n  '.join(complaints) + r.stderr.decode('latin-1'))
    wrong = []
    for f in tree.files:
        there = os.path.lexists(f['host'])
        if f['shown'] in later:
            if there:
                wrong.append('not deleted: ' + f['shown'])
        elif not there:
            wrong.append('deleted: ' + f['shown'])
        else:
            with open(f['host'], 'rb') as got:
                if got.read() != f['data']:
                    wrong.append('contents changed: ' + f['shown'])
    check(not wrong, label + ': later copies gone, every other file intact',
          '\n  '.join(wrong) + '\n  cmd said:\n' + out[-6000:])


def windows_tree(tmp):
    """Trees for D: and E:, and decoys in S:, the script's directory."""
    tree = Tree()
    roots = {d: os.path.join(tmp, d.lower()) for d in 'DES'}

    def add(drive, names, size, when, walked=True):
        tree.add(os.path.join(roots[drive], *names),
                 drive + ':\\' + '\\'.join(names), size, when, walked)

    alldirs = SAFE_DIRS + OEM_DIRS
    for i, name in enumerate(SPECIAL + OEM):
        when = T0 + 600 * i
        add('D', [name], 30 + i, when)
        add('E', [name], 30 + i, when)
        add('D', [alldirs[i % len(alldirs)], name], 30 + i, when)
    # Nested special directories, a group within one drive, one on E: only.
    add('D', ['dir & (1)', '100% [x]', 'deep.txt'], 77, T0 + 2)
    add('E', ['e=f;g,h', "o'k+{~}`^", 'deep.txt'], 77, T0 + 2)
    for d in ['w1', 'w2', 'w3 (1)']:
        add('D', [d, 'in.txt'], 66, T0 + 4)
    add('E', ['k1', 'eonly.txt'], 55, T0 + 6)
    add('E', ['k2!', 'eonly.txt'], 55, T0 + 6, walked=False)
    add('E', ['k3', 'eonly.txt'], 55, T0 + 6)
    # Size, date or time apart: no copies.
    add('D', ['size.txt'], 40, T0)
    add('E', ['size.txt'], 41, T0)
    add('D', ['date.txt'], 40, T0)
    add('E', ['date.txt'], 40, T0 + DAY)
    add('D', ['time.txt'], 40, T0)
    add('E', ['time.txt'], 40, T0 + 2)
    add('D', ['only.txt'], 40, T0)
    for j, name in enumerate(DECOYS):
        add('D', [name], 20, T0 + 2 * j)
        add('E', [name], 21, T0 + 2 * j)
        add('S', [name], 22, T0 + 2 * j, walked=False)
    # Never listed: would-be copies on both drives and in a listed
    # directory, and would-be copies of shared.txt in directories of such
    # names.
    for j, name in enumerate(BANG + DEVICES + FOREIGN):
        for drive, names in [('D', [name]), ('E', [name]), ('D', ['w1', name])]:
            add(drive, names, 50, T0 + 1000 + 2 * j, walked=False)
    add('D', ['shared.txt'], 44, T0 + 8)
    add('E', ['shared.txt'], 44, T0 + 8)
    for d in BAD_DIRS_WIN:
        add('D', [d, 'shared.txt'], 44, T0 + 8, walked=False)
        add('E', [d, 'x', 'shared.txt'], 44, T0 + 8, walked=False)
    return tree, roots


def host_tree(top):
    """ASCII trees a and b under top, as the host program names them."""
    tree = Tree()

    def add(names, size, when, walked=True):
        host = os.path.join(top, *names)
        tree.add(host, 'Z:' + host.replace('/', '\\'), size, when, walked)

    for i, name in enumerate(SPECIAL):
        when = T0 + 600 * i
        add(['a', name], 30 + i, when)
        add(['b', name], 30 + i, when)
        add(['a', SAFE_DIRS[i % len(SAFE_DIRS)], name], 30 + i, when)
    add(['a', 'size.txt'], 40, T0)
    add(['b', 'size.txt'], 41, T0)
    add(['a', 'time.txt'], 40, T0)
    add(['b', 'time.txt'], 40, T0 + 2)
    for j, name in enumerate(DECOYS):
        add(['a', name], 20, T0 + 2 * j)
        add(['b', name], 21, T0 + 2 * j)
    for j, name in enumerate(BANG + DEVICES + NOWIN):
        for names in (['a', name], ['b', name], ['b', 'w1', name]):
            add(names, 50, T0 + 1000 + 2 * j, walked=False)
    add(['a', 'shared.txt'], 44, T0 + 8)
    add(['b', 'shared.txt'], 44, T0 + 8)
    for d in BAD_DIRS_HOST:
        add(['b', d, 'shared.txt'], 44, T0 + 8, walked=False)
    return tree


def passed_by(files, dirs, end):
    """The closing line of a walk that passed by files and dirs with names
    a script cannot carry, the first of each whichever the walk met first."""
    return re.compile(rb'kesp: %d files passed by: %d with names a script cannot carry '
                      rb'\(the first: [^\r\n]+\); %d directories not walked: %d with names a '
                      rb'script cannot carry \(the first: [^\r\n]+\)%s' % (files, files, dirs, dirs, end))


def windows_proof(top, tree, roots, kesp_exe):
    r = wine('kesp.exe', top, [kesp_exe, 'D:\\', 'E:\\'], roots['S'])
    if r is None:
        return
    # Every name of BANG, DEVICES and FOREIGN three times; the bad
    # directories on both drives, and k2!.
    line = passed_by(3 * len(BANG + DEVICES + FOREIGN), 2 * len(BAD_DIRS_WIN) + 1, b'\r\n')
    check(r.returncode == 0 and line.fullmatch(r.stderr),
          'kesp.exe D:\\ E:\\: status 0, the names passed by counted',
          'status %d, stderr %r' % (r.returncode, r.stderr[-2000:]))
    later = check_script('kesp.exe', r.stdout, tree, 'cp437', crlf=True, first='D:')
    if later is not None:
        run_script('kesp.exe script', top, r.stdout, roots['S'], 'DUPS.BAT', tree, later)


def host_proof(top, host_kesp, tree, where, a, b):
    try:
        r = subprocess.run([host_kesp, a, b], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
    except subprocess.TimeoutExpired:
        check(False, 'host kesp: finishes', 'timed out')
        return
    line = passed_by(3 * len(BANG + DEVICES + NOWIN), len(BAD_DIRS_HOST), b'\n')
    check(r.returncode == 0 and line.fullmatch(r.stderr),
          'host kesp: status 0, the names passed by counted',
          'status %d, stderr %r' % (r.returncode, r.stderr[-2000:]))
    later = check_script('host kesp', r.stdout, tree, 'ascii', crlf=False,
                         first='Z:' + a.replace('/', '\\') + '\\')
    if later is not None:
        run_script('host kesp script', top, r.stdout, where, 'HOST.BAT', tree, later)


def main():
    if len(sys.argv) != 3:
        print('usage: scriptrun.py KESP_EXE HOST_KESP')
        return 2
    kesp_exe, host_kesp = (os.path.abspath(p) for p in sys.argv[1:])
    folder = os.environ.get('KESP_WINE_FOLDER') or os.path.dirname(kesp_exe)
    start = time.monotonic()
    with tempfile.TemporaryDirectory(prefix='kesp-winscript-') as tmp:
        tmp = os.path.realpath(tmp)
        wtree, roots = windows_tree(tmp)
        wtree.make()
        htop = os.path.join(tmp, 'host')
        htree = host_tree(htop)
        htree.make()
        try:
            winelib.wine()  # before the prefix: its cleanup needs wineserver
            with winelib.prefix(folder, {'d': roots['D'], 'e': roots['E'],
                                         's': roots['S']}) as top:
                windows_proof(top, wtree, roots, kesp_exe)
                host_proof(top, host_kesp, htree, roots['S'],
                           os.path.join(htop, 'a'), os.path.join(htop, 'b'))
        except winelib.NoWine as e:
            print('skipped: %s' % e)
            return 77
    print('%.1f s' % (time.monotonic() - start))
    return TALLY.finish()


if __name__ == '__main__':
    sys.exit(main())
