#!/usr/bin/env python3
"""The manual pages doc/kesp.1, doc/kespchk.1 and doc/kesprun.1:

- they render clean: no message from `mandoc -Tlint` (or, without mandoc,
  from `groff -ww -z -man`);
- kesp.1 and kesprun.1 have the sections a reader looks for; kesp.1's SEE
  ALSO names kespchk(1) and find(1), kesprun.1's kesp(1) and kespchk(1);
- the worked example in kesp.1's OUTPUT is what the sim prints for that
  tree, and each page's usage text is what the program prints, word for
  word a line (the page shows tabs as spaces);
- every message the sources write to standard error (fputs and fprintf on
  stderr, the reasons for refusing a script or its arguments, the DOS
  start-up's message, and every string of kesprun's own sources, whose
  reasons for a kept line are built in many ways) is named in the page of
  its program, format fields aside, so that a message added to the
  sources without a word in its manual fails here; and each message of
  the DOS and Windows builds in the manual their users read,
  doc/KESP.TXT.in or doc/KESPCHK.TXT.in.

    man_test.py SOURCE_DIR KESP_SIM KESP KESPCHK KESPRUN

KESPRUN is none where kesprun is not built (not Linux): its page is
checked all the same, but for its usage text.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

SECTIONS = ['NAME', 'SYNOPSIS', 'DESCRIPTION', 'OPTIONS', 'OUTPUT',
            'EXIT STATUS', 'ENVIRONMENT', 'FILES', 'DIAGNOSTICS', 'NOTES',
            'EXAMPLES', 'SEE ALSO']

# Which sources print each program's messages: those of every build it
# has, the lists of cmake/sources.cmake, which the builds are made from.
# The DOS start-up is KESP_DOSRT's; the sim's machine is no program's.
PROGRAMS = {
    'kesp': ['KESP_POSIX_SOURCES', 'KESP_DOS_SOURCES', 'KESP_DOSRT',
             'KESP_WIN_BASE', 'KESP_WIN_SOURCES'],
    'kespchk': ['KESPCHK_POSIX_SOURCES', 'KESPCHK_DOS_SOURCES', 'KESP_DOSRT',
                'KESP_WIN_BASE', 'KESPCHK_WIN_SOURCES'],
    # kesprun is a host program only; its test build's hook too.
    'kesprun': ['KESPRUN_HOOK_SOURCES'],
    # What the DOS and Windows builds are made of, for their own manuals.
    'KESP.TXT': ['KESP_DOS_SOURCES', 'KESP_DOSRT', 'KESP_WIN_BASE', 'KESP_WIN_SOURCES'],
    'KESPCHK.TXT': ['KESPCHK_DOS_SOURCES', 'KESP_DOSRT', 'KESP_WIN_BASE',
                    'KESPCHK_WIN_SOURCES'],
}


def source_lists(top):
    """cmake/sources.cmake's lists, {NAME: [path, ...]}: its set(NAME ...)
    blocks, comments aside, each ${NAME} of a list above put in."""
    with open(os.path.join(top, 'cmake', 'sources.cmake'), encoding='utf-8') as f:
        text = re.sub(r'#[^\n]*', '', f.read())
    lists = {}
    for name, body in re.findall(r'\bset\(\s*(\w+)\s+([^)]*)\)', text):
        paths = []
        for word in body.split():
            ref = re.fullmatch(r'\$\{(\w+)\}', word)
            paths += lists[ref.group(1)] if ref else [word]
        lists[name] = paths
    return lists


def sources(top, program):
    """The sources of every build of program (a key of PROGRAMS), each
    once, in order."""
    lists = source_lists(top)
    return list(dict.fromkeys(p for name in PROGRAMS[program] for p in lists[name]))


WORKED = """\
drives C D
d C:\\WORK
d C:\\WORK\\A
f C:\\WORK\\A\\README.TXT size=100
d C:\\WORK\\A\\SUB
f C:\\WORK\\A\\SUB\\X.DAT size=25
d C:\\WORK\\B
f C:\\WORK\\B\\README.TXT size=100
f C:\\WORK\\B\\X.DAT size=25
f D:\\README.TXT size=100
"""

failed = 0


def check(ok, what, detail=''):
    global failed
    if ok:
        print('ok   %s' % what)
    else:
        failed += 1
        print('FAIL %s%s' % (what, ('\n  ' + detail.replace('\n', '\n  '))
                             if detail else ''))


def lint(page):
    mandoc = shutil.which('mandoc')
    if mandoc:
        argv = [mandoc, '-Tlint', '-Wall', page]
    else:
        argv = [shutil.which('groff'), '-ww', '-z', '-man', page]
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = p.stdout.decode(errors='replace').strip()
    check(p.returncode == 0 and not out,
          '%s: %s clean' % (os.path.basename(page), os.path.basename(argv[0])),
          out or 'status %d' % p.returncode)


def rendered(page):
    """The page as plain text, lines not wrapped (whitespace runs as one
    space, overstrike gone)."""
    mandoc = shutil.which('mandoc')
    if mandoc:
        argv = [mandoc, '-Tascii', '-Owidth=1000', page]
    else:
        argv = ['groff', '-man', '-Tascii', '-rLL=1000n', '-rHY=0',
                '-P-c', '-P-b', '-P-u', page]
    text = subprocess.run(argv, stdout=subprocess.PIPE,
                          env=dict(os.environ, LC_ALL='C', GROFF_NO_SGR='1'),
                          check=True).stdout.decode('ascii', 'replace')
    while '\b' in text:
        text = re.sub('.\b', '', text)
    return re.sub(r'\s+', ' ', text)


def examples(page):
    """The .EX blocks of the page source, unescaped, as lists of lines."""
    with open(page, encoding='ascii') as f:
        src = f.read().split('\n')
    blocks, cur = [], None
    for line in src:
        if line == '.EX':
            cur = []
        elif line == '.EE':
            blocks.append(cur)
            cur = None
        elif cur is not None:
            cur.append(line.replace('\\e', '\\').replace('\\-', '-')
                       .replace('\\(aq', "'").replace('\\(dq', '"'))
    return blocks


def block_starting(blocks, first):
    for b in blocks:
        if b and b[0] == first:
            return b
    return None


def words_by_line(text):
    return [l.split() for l in text.rstrip('\n').split('\n')]


def c_string(body):
    """A C string literal's text, its escapes read."""
    return re.sub(r'\\(033|[nrt"\\])', lambda m: {
        '033': '\x1b', 'n': '\n', 'r': '\r', 't': '\t', '"': '"',
        '\\': '\\'}[m.group(1)], body)


LITERAL = r'"((?:[^"\\]|\\.)*)"'
PATTERNS = [r'fputs\(\s*' + LITERAL + r'\s*,\s*stderr\s*\)',
            r'fprintf\(\s*stderr\s*,\s*' + LITERAL,
            r'\bfail\(\s*' + LITERAL, r'\bfailat\(\s*\w+\s*,\s*' + LITERAL,
            r'\bmisuse\(\s*' + LITERAL,
            r'\.ascii\s+' + LITERAL]
# kespchk's reasons, returned as they stand or by a choice of two.
REASONS = [r'\breturn\s+' + LITERAL,
           r'\breturn\s+\w+\s*\?\s*' + LITERAL + r'\s*:\s*' + LITERAL]
# The literals of kesprun's own sources that are no text a reader sees.
RUN_INTERNAL = {'+nlcm:k:h', '/proc/self/fd/', '/proc/', '/comm'}

TOKEN = re.compile(r'^[ \t]*#[ \t]*include[^\n]*'
                   r'|(?P<lit>"(?:[^"\\\n]|\\.)*"(?:\s*"(?:[^"\\\n]|\\.)*")*)'
                   r"|'(?:[^'\\\n]|\\.)*'|//[^\n]*|/\*[\s\S]*?\*/", re.M)


def joined(src):
    """The source with its comments and #include lines blanked and each run
    of adjacent string literals ("a" "b") made one, as the compiler reads
    them."""
    def one(m):
        if m.group('lit'):
            return '"%s"' % ''.join(re.findall(LITERAL, m.group('lit')))
        return m.group(0) if m.group(0)[0] == "'" else ' '
    return TOKEN.sub(one, src)


def messages(top, paths, extra=(), every=()):
    """Every fixed piece of text the sources at paths write to standard
    error: what PATTERNS find, what extra's patterns find in the files of
    its globs, and every string literal of the files of every's globs."""
    import fnmatch

    def under(path, gs):
        return any(fnmatch.fnmatch(path, g) for g in gs)

    texts = []
    for where in paths:
        with open(os.path.join(top, where), encoding='utf-8', errors='replace') as f:
            src = joined(f.read())
        pats = list(PATTERNS)
        for gs, more in extra:
            if under(where, gs):
                pats += more
        if under(where, every):
            pats.append(LITERAL)
        for pat in pats:
            for m in re.finditer(pat, src):
                texts += [(where, c_string(g)) for g in m.groups() if g is not None]
    pieces = []
    for where, text in texts:
        text = re.sub(r'\x1b\[[0-9;]*[A-Za-z]', '', text).replace('$', '')
        for piece in re.split(r'%[-+ #0-9.*]*(?:hh|h|ll|l|z|j)?[sdufxc]|[\r\n\t]', text):
            piece = piece.strip()
            if (re.search(r'[A-Za-z]', piece) or piece == '^C') and piece not in RUN_INTERNAL:
                pieces.append((where, piece))
    return pieces


def main():
    if len(sys.argv) != 6:
        print(__doc__)
        return 2
    top, sim, kesp, kespchk, kesprun = sys.argv[1:]
    if not shutil.which('mandoc') and not shutil.which('groff'):
        print('SKIP: neither mandoc nor groff is installed (apt-get install mandoc)')
        return 77
    pages = {name: os.path.join(top, 'doc', name + '.1')
             for name in ('kesp', 'kespchk', 'kesprun')}
    for page in pages.values():
        lint(page)

    text = {name: rendered(page) for name, page in pages.items()}
    for name, see_also in (('kesp', ('kespchk(1)', 'find(1)')),
                           ('kesprun', ('kesp(1)', 'kespchk(1)'))):
        for s in SECTIONS:
            check(' %s ' % s in text[name], '%s.1: section %s' % (name, s))
        see = text[name].split(' SEE ALSO ', 1)[-1]
        check(all(s in see for s in see_also),
              '%s.1: SEE ALSO %s' % (name, ', '.join(see_also)))

    # The worked example, from the sim.
    blocks = examples(pages['kesp'])
    want = block_starting(blocks, 'rem del C:\\WORK\\A\\README.TXT')
    with tempfile.TemporaryDirectory(prefix='kesp-man-') as tmp:
        fix = os.path.join(tmp, 'worked.fix')
        with open(fix, 'w') as f:
            f.write(WORKED)
        p = subprocess.run([sim, 'C:\\WORK', 'D:\\'], env=dict(os.environ, KESP_SIM=fix),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    got = p.stdout.decode('latin-1').rstrip('\n').split('\n')
    check(want is not None and got == want and p.returncode == 0,
          'kesp.1: the worked example is what kesp prints',
          'page:\n%s\nprogram (status %d):\n%s'
          % ('\n'.join(want or ['(no such block)']), p.returncode, '\n'.join(got)))

    # The usage texts, from the programs.
    for name, prog in (('kesp', kesp), ('kespchk', kespchk), ('kesprun', kesprun)):
        if prog == 'none':
            print('--   %s.1: the usage text: %s is not built here' % (name, name))
            continue
        p = subprocess.run([prog, '-h'], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        usage = p.stdout.decode('latin-1')
        block = block_starting(examples(pages[name]), usage.split('\n')[0])
        check(block is not None and words_by_line('\n'.join(block)) == words_by_line(usage),
              '%s.1: the usage text is what %s -h prints' % (name, name),
              'page:\n%s\nprogram:\n%s' % ('\n'.join(block or ['(no such block)']), usage))

    # Every message: kespchk's reasons for refusing a line from script.cpp;
    # from kesprun's own sources every literal (its reasons for a kept line
    # are built in many ways, its record and usage are in the page too).
    for name, extra, every in (
            ('kesp', (), ()),
            ('kespchk', [(['src/chk/script.cpp'], REASONS)], ()),
            ('kesprun', [(['src/chk/script.cpp'], REASONS)], ['src/run/*.cpp'])):
        found = messages(top, sources(top, name), extra, every)
        missing = sorted({'%s: %r' % (w, p) for w, p in found
                          if re.sub(r'\s+', ' ', p) not in text[name]})
        count = len(found)
        check(count > 10 and not missing,
              '%s.1: names all %d pieces of message text in the sources'
              % (name, count), '\n'.join(missing))

    # The same for the DOS and Windows manuals, as written.
    for name, extra in (
            ('KESP.TXT', ()),
            ('KESPCHK.TXT', [(['src/chk/script.cpp'], REASONS)])):
        with open(os.path.join(top, 'doc', name + '.in'), encoding='ascii') as f:
            manual = re.sub(r'\s+', ' ', f.read())
        found = messages(top, sources(top, name), extra)
        missing = sorted({'%s: %r' % (w, p) for w, p in found
                          if re.sub(r'\s+', ' ', p) not in manual})
        check(len(found) > 10 and not missing,
              '%s: names all %d pieces of message text of the DOS and Windows builds'
              % (name, len(found)), '\n'.join(missing))

    print('%s' % ('all passed' if not failed else '%d failed' % failed))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
