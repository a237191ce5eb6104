#!/usr/bin/env python3
"""What only the Windows layer decides, under Wine: the script's code page
and its double-byte characters, the directories it cannot enter, and
arguments the code page cannot carry.

    layer_test.py build/kesp.exe

- Shift-JIS (Wine's OEM code page 932 under a Japanese locale): a
  directory whose name ends in a character whose second byte is 5Ch
  (U+8868, 95h 5Ch) keeps its separator in the listing line, and Wine's
  cmd, reading the script in the same code page, deletes exactly the later
  copies. Taking that byte for a separator would name the wrong path.
- Code page 437: a name with a character outside it is a system entry (its
  copies are never named), one inside it (U+00FC) is written in it.
- Last-write times before 1980 and after 2107 clamp to the ends of what
  DOS words hold; seconds count in steps of two.
- A directory whose path would pass MAX_PATH is never entered: the walk
  goes on, and the closing line counts it, naming the first.
- The entries passed by, counted by kind in a closing line.
- An argument outside the code page names no directory: the message.
"""

import calendar
import os
import subprocess
import sys

import winelib

MTIME = 1600000000  # 2020-09-13, an even second

def mkfile(path, data=b'x'):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)
    os.utime(path, (MTIME, MTIME))


def summary(files, later, size, lsize):
    return ('\r\nrem File(s)  %10d       to %10d\r\n'
            '\r\nrem Size     %10d bytes to %10d bytes\r\n'
            'rem            (%7dk)     to   (%7dk)\r\n'
            % (files, files - later, size, size - lsize, size // 1024,
               (size - lsize) // 1024)).encode()


class Checks:
    def __init__(self):
        self.failed = 0

    def expect(self, what, got, want):
        if got == want:
            print('ok   %s' % what)
        else:
            self.failed += 1
            print('FAIL %s:\n  expected %r\n  got      %r' % (what, want, got))


def shiftjis(c, folder, top):
    env = winelib.japanese(folder)
    if env is None:
        print('SKIP cp932: localedef cannot make ja_JP.UTF-8 (apt-get install locales)')
        return
    d = os.path.join(top, 'sj')
    table = '\u8868'  # 95h 5Ch in code page 932
    mkfile(os.path.join(d, 'A', table, 'F.TXT'), b'first')
    mkfile(os.path.join(d, 'B', table, 'F.TXT'), b'later')
    mkfile(os.path.join(d, 'A', table + 'F.TXT'), b'unique')  # the misread path
    with winelib.prefix(folder, {'d': d}) as p:
        r = winelib.run(p, [KESP, 'D:\\'], cwd=d, extra_env=env)
        sj = table.encode('cp932')
        want = (b'rem del D:\\A\\' + sj + b'\\F.TXT\r\n'
                b'    del D:\\B\\' + sj + b'\\F.TXT\r\n' + summary(2, 1, 10, 5))
        c.expect('cp932: separator after a 5Ch second byte', (r.returncode, r.stdout),
                 (0, want))
        with open(os.path.join(d, 'dups.bat'), 'wb') as f:
            f.write(r.stdout)
        winelib.run(p, ['cmd', '/c', 'D:\\dups.bat'], cwd=d, extra_env=env)
        left = sorted(os.path.relpath(os.path.join(a, n), d)
                      for a, _, ns in os.walk(d) for n in ns if n != 'dups.bat')
        c.expect('cp932: the script run by cmd deletes the later copy only', left,
                 sorted([os.path.join('A', table, 'F.TXT'), os.path.join('A', table + 'F.TXT')]))


def codepage(c, folder, top):
    d = os.path.join(top, 'cp')
    for n in ('\u65e5\u672c.TXT', '\u00fc.TXT'):
        mkfile(os.path.join(d, 'A', n))
        mkfile(os.path.join(d, 'B', n))
    mkfile(os.path.join(d, '\u65e5', 'A', 'G.TXT'))  # below a directory the script cannot name
    mkfile(os.path.join(d, 'B', 'G.TXT'))
    with winelib.prefix(folder, {'d': d}) as p:
        r = winelib.run(p, [KESP, 'D:\\'], cwd=d)
        want = (b'rem del D:\\A\\\x81.TXT\r\n    del D:\\B\\\x81.TXT\r\n' + summary(2, 1, 2, 1))
        c.expect('cp437: a name outside it is never named, one inside is', (r.returncode, r.stdout),
                 (0, want))
        r = winelib.run(p, [KESP, 'D:\\\u65e5'], cwd=d)
        c.expect('cp437: an argument outside it', (r.returncode, r.stdout, r.stderr),
                 (1, b'', b'D:\\?: exchdir failed.\r\n'))


def clamps(c, folder, top):
    d = os.path.join(top, 'cl')
    utc = lambda *t: calendar.timegm(t + (0, 0, 0))
    # Before 1980 and after 2107 the words hold the range's ends: the same
    # words, so copies; within the range two seconds apart are one step.
    for sub, t in (('A', utc(1975, 6, 1)), ('B', utc(1979, 12, 31, 23, 59, 59)),
                   ('C', utc(2150, 1, 1)), ('D', utc(2200, 6, 1))):
        mkfile(os.path.join(d, sub, 'OLD.TXT' if sub < 'C' else 'NEW.TXT'))
        os.utime(os.path.join(d, sub, 'OLD.TXT' if sub < 'C' else 'NEW.TXT'), (t, t))
    for sub, t in (('E', utc(2001, 2, 3, 4, 5, 6)), ('F', utc(2001, 2, 3, 4, 5, 7)),
                   ('G', utc(2001, 2, 3, 4, 5, 8))):
        mkfile(os.path.join(d, sub, 'STEP.TXT'))
        os.utime(os.path.join(d, sub, 'STEP.TXT'), (t, t))
    with winelib.prefix(folder, {'d': d}) as p:
        r = winelib.run(p, [KESP, 'D:\\'], cwd=d, extra_env={'TZ': 'UTC'})
        want = (b'rem del D:\\A\\OLD.TXT\r\n    del D:\\B\\OLD.TXT\r\n'
                b'rem del D:\\C\\NEW.TXT\r\n    del D:\\D\\NEW.TXT\r\n'
                b'rem del D:\\E\\STEP.TXT\r\n    del D:\\F\\STEP.TXT\r\n' + summary(6, 3, 6, 3))
        c.expect('dates clamped to 1980 and 2107, seconds in steps of two',
                 (r.returncode, r.stdout), (0, want))


def maxpath(c, folder, top):
    d = os.path.join(top, 'mp')
    # D:\ plus 11 levels of 20 characters: 3 + 11 * 21 = 234, a current
    # directory; a 12th makes 255, past the 258 MAX_PATH leaves with its
    # backslash and NUL only with the name's own 20. 12 levels walked.
    levels = ['L%02d' % i + 'L' * 17 for i in range(14)]
    mkfile(os.path.join(d, 'A', 'F.TXT'))
    mkfile(os.path.join(d, 'B', 'F.TXT'))
    want = [b'rem del D:\\A\\F.TXT', b'    del D:\\B\\F.TXT']
    path = 'D:'
    for i in range(len(levels)):
        mkfile(os.path.join(d, *levels[:i + 1], 'F.TXT'))
        path += '\\' + levels[i]
        if len(path) <= 258:
            want.append(b'    del ' + path.encode() + b'\\F.TXT')
        elif len(path) - 21 <= 258:
            first = path
    with winelib.prefix(folder, {'d': d}) as p:
        r = winelib.run(p, [KESP, 'D:\\'], cwd=d)
        n = len(want)
        c.expect('MAX_PATH: %d levels walked, the rest counted' % (n - 2),
                 (r.returncode, r.stdout, r.stderr),
                 (0, b'\r\n'.join(want) + b'\r\n' + summary(n, n - 1, n, n - 1),
                  b'kesp: 1 directory could not be read and was not walked: %s '
                  b'(its path would be longer than MAX_PATH)\r\n' % first.encode()))


def depth(c, folder, top):
    """Chains of one-letter names: as deep as MAX_PATH goes, 128 levels."""
    for levels in (29, 30, 31, 100, 1000):
        d = os.path.join(top, 'depth%d' % levels)
        every = max(1, min(levels // 7, 20))
        mkfile(os.path.join(d, 'F.TXT'))
        want, path, first, sub = [b'rem del D:\\F.TXT'], 'D:', None, d
        for i in range(1, levels + 1):
            sub = os.path.join(sub, 'd')
            path += '\\d'
            if len(path) > 258 and first is None:
                first = path
            if i % every == 0 or i == levels:
                mkfile(os.path.join(sub, 'F.TXT'))
                if first is None:
                    want.append(b'    del ' + path.encode() + b'\\F.TXT')
        n = len(want)
        err = (b'kesp: 1 directory could not be read and was not walked: %s '
               b'(its path would be longer than MAX_PATH)\r\n' % first.encode()
               if first else b'')
        with winelib.prefix(folder, {'d': d}) as p:
            r = winelib.run(p, [KESP, 'D:\\'], cwd=d)
            c.expect('%d levels below the start' % levels, (r.returncode, r.stdout, r.stderr),
                     (0, b'\r\n'.join(want) + b'\r\n' + summary(n, n - 1, n, n - 1), err))
        subprocess.run(['rm', '-rf', d], check=False)  # deeper than rmtree recurses


def passedby(c, folder, top):
    """Each kind Wine can make, counted in the closing line; none, no line."""
    d = os.path.join(top, 'pb')
    mkfile(os.path.join(d, 'A', 'F.TXT'))
    mkfile(os.path.join(d, 'B', 'F.TXT'))
    pair = (b'rem del D:\\A\\F.TXT\r\n    del D:\\B\\F.TXT\r\n' + summary(2, 1, 2, 1))
    with winelib.prefix(folder, {'d': d}) as p:
        r = winelib.run(p, [KESP, 'D:\\'], cwd=d)
        c.expect('passed by: nothing, no closing line', (r.returncode, r.stdout, r.stderr),
                 (0, pair, b''))
        mkfile(os.path.join(d, 'A', '.hid'))  # Wine's hidden files
        mkfile(os.path.join(d, 'A', 'ro.txt'))
        os.chmod(os.path.join(d, 'A', 'ro.txt'), 0o444)
        mkfile(os.path.join(d, 'A', 'a!b.txt'))
        mkfile(os.path.join(d, 'B', 'c!d.txt'))
        mkfile(os.path.join(d, '.git', 'F.TXT'))
        mkfile(os.path.join(d, 'x!y', 'F.TXT'))
        os.symlink('A', os.path.join(d, 'dl'))  # a link to a directory: never followed
        mkfile(os.path.join(d, 'A', 'sys.txt'))
        mkfile(os.path.join(d, 'S', 'F.TXT'))
        for path in ('D:\\A\\sys.txt', 'D:\\S'):  # Wine keeps the bit beside the file
            winelib.run(p, ['cmd', '/c', 'attrib', '+s', path], cwd=d)
        r = winelib.run(p, [KESP, 'D:\\'], cwd=d)
        c.expect('passed by: each kind counted, the first name named',
                 (r.returncode, r.stdout, r.stderr),
                 (0, pair, b'kesp: 6 files passed by: 1 read-only, 1 hidden, 1 system, 2 with '
                  b'names a script cannot carry (the first: D:\\A\\a!b.txt), 1 link; 3 '
                  b'directories not walked: 1 hidden, 1 system, 1 with a name a script cannot '
                  b'carry (D:\\x!y)\r\n'))


def separators(c, folder, top):
    d = os.path.join(top, 'sep')
    mkfile(os.path.join(d, 'A', 'F.TXT'), b'same')
    mkfile(os.path.join(d, 'B', 'F.TXT'), b'same')
    two = b'rem del D:\\A\\F.TXT\r\n    del D:\\B\\F.TXT\r\n' + summary(2, 1, 8, 4)
    kesp = 'Z:' + KESP.replace('/', '\\')
    with winelib.prefix(folder, {'d': d}) as p:
        # '/' separates as '\\' does, at the root too (Wine would take a
        # path that begins with '/' for one of its host).
        for args in (['D:/A', 'D:/B'], ['D:/A/', 'D:/B/'], ['D:/'], ['D:/A/../A', 'D:B']):
            r = winelib.run(p, [KESP] + args, cwd=d)
            c.expect('/ as separator: %s' % ' '.join(args), (r.returncode, r.stdout, r.stderr),
                     (0, two, b''))
        with open(os.path.join(d, 'dups.bat'), 'wb') as f:
            f.write(two)
        r = winelib.run(p, [KESPCHK, 'D:/dups.bat'], cwd=d)
        c.expect('/ in kespchk\'s script path', (r.returncode, r.stdout), (0, two))
        # Typed in CMD, a trailing backslash before the closing quote
        # quotes the quote: one argument, and the hint; the two forms the
        # hint gives work.
        hint = (b'A backslash before a closing quote makes the quote part of the path:\r\n'
                b'write it without its trailing backslash, "C:\\data", or doubled, '
                b'"C:\\data\\\\".\r\n')
        for line, want in ((b'"D:\\A\\" "D:\\B\\"',
                            (1, b'', b'D:\\A" D:\\B": exchdir failed.\r\n' + hint)),
                           (b'"D:\\A\\" D:\\B',
                            (1, b'', b'D:\\A" D:\\B: exchdir failed.\r\n' + hint)),
                           (b'"D:\\A" "D:\\B"', (0, two, b'')),
                           (b'"D:\\A\\\\" "D:\\B\\\\"', (0, two, b''))):
            with open(os.path.join(d, 'run.bat'), 'wb') as f:
                f.write(b'@' + kesp.encode() + b' ' + line + b'\r\n')
            r = winelib.run(p, ['cmd', '/c', 'D:\\run.bat'], cwd=d)
            c.expect('typed in CMD: %s' % line.decode(), (r.returncode, r.stdout, r.stderr), want)


def chkcodepage(c, folder, top):
    """kespchk.exe on a script whose names are not text of the code page it
    reads them in: said so, not "gone"; a name of the code page that is
    not there is gone."""
    d = os.path.join(top, 'chkcp')
    for n in ('\u00e9.TXT', 'G.TXT', '\u00fc.TXT'):
        mkfile(os.path.join(d, 'A', n))
    mkfile(os.path.join(d, 'B', '\u00e9.TXT'))
    env = winelib.japanese(folder)
    for cp, names, extra in (
            # UTF-8 from an editor, read in 437, where every byte is text.
            (437, [('\u00e9'.encode(), 'cp'), (b'G', 'gone'), (b'\x81', 'gone')], None),
            # 932: a lead byte before '.', refused; UTF-8's C3 A9 is two
            # half-width katakana there, text but UTF-8's form.
            (932, [(b'\x81', 'cp'), ('\u00e9'.encode(), 'cp'), ('\u8868'.encode('cp932'), 'gone')],
             env)):
        if cp == 932 and env is None:
            print('SKIP kespchk cp932: localedef cannot make ja_JP.UTF-8')
            continue
        script = b''.join(b'rem del D:\\A\\%s.TXT\r\n    del D:\\B\\%s.TXT\r\n' % (n, n)
                          for n, _ in names) + summary(6, 3, 6, 3)
        why = {'cp': b"not found: the script's bytes are not in code page %d" % cp,
               'gone': b'gone'}
        want = b''.join(b'rem del D:\\A\\%s.TXT\r\nrem kept D:\\B\\%s.TXT (%s)\r\n'
                        % (n, n, why[w]) for n, w in names) + summary(0, 0, 0, 0)
        ncp = sum(w == 'cp' for _, w in names)
        err = b'3 of 3 later copies kept: '
        err += b', '.join(x for x in (b'%d gone' % (3 - ncp) if ncp < 3 else b'',
                                      b'%d not in the code page' % ncp) if x) + b'.\r\n'
        with open(os.path.join(d, 'dups.bat'), 'wb') as f:
            f.write(script)
        with winelib.prefix(folder, {'d': d}) as p:
            r = winelib.run(p, [KESPCHK, 'D:\\dups.bat'], cwd=d, extra_env=extra)
        c.expect('kespchk cp%d: a name in another encoding is not "gone"' % cp,
                 (r.returncode, r.stdout, r.stderr), (1, want, err))


def main():
    global KESP, KESPCHK
    if len(sys.argv) != 2:
        sys.exit('usage: layer_test.py KESP_EXE')
    KESP = os.path.abspath(sys.argv[1])
    KESPCHK = os.path.join(os.path.dirname(KESP), 'kespchk.exe')
    folder = os.environ.get('KESP_WINE_FOLDER') or os.path.join(os.path.dirname(KESP), 'wine')
    import tempfile
    c = Checks()
    try:
        with tempfile.TemporaryDirectory(prefix='kesp-winlayer-') as top:
            for test in (shiftjis, codepage, clamps, maxpath, depth, passedby, separators, chkcodepage):
                test(c, folder, top)
    except winelib.NoWine as e:
        print('SKIP: %s' % e)
        return 77
    return 1 if c.failed else 0


KESP = KESPCHK = None

if __name__ == '__main__':
    sys.exit(main())
