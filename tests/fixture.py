"""A golden case's fixture lines read into plain data, for every harness
that lays a fixture out: fixtree.py (the trees of the host and Windows
runners), dosbox/dosrun.py (the floppy images of DOSBox, FreeDOS and
DOSBox-X) and prop/dosmodel.py (the property tests' model). Each takes
what read() gives and keeps to what is its own.

    lines = fixture.read(case['fixture'], case['files'], case['path'])

The grammar is the sim's (src/dos/sim/fixture.cpp and entry.cpp, told in
tests/cases/FORMAT.md): a line the sim refuses is refused here, with a
BadLine in the sim's words that names the line. What takes a tree to see
(a name listed twice, a file as a parent, a starting directory that is not
there, a mount over a drive that holds entries) is left to the caller.

read() gives a Lines:

    drives  the drive letters of the drives line, in its order (bytes)
    items   one a line, in the order of the lines (blank lines and
            comments passed over): an Entry for a d or f line, a Directive
            for every other, the drives line among them
    files   an Entry (an f without options) for each `--- file` block

Every item has name, its line's first word ('d', 'f', 'drives', 'key',
...), and line, the line. A Directive has args, the words after the name,
and by its name:

    drives   drives: [b'C', ...]
    current  drive: b'C'
    cwd      drive; word, the path as written; path, its bytes; names, the
             names below the root ([] for the root)
    mount    drive; target: (drive, names) of the directory it shows
    key      poll: the poll it arrives at; keys: [byte, ...]
    answer   keys: [byte, ...]
    fail     what: 'dtaset', 'open', 'read', 'seen' or 'heap'; count
    touch    count; word: the path as written
    break    count
    outcap   count: bytes
    console  (nothing)
    farmem   count: paragraphs
    xms      kib: KiB free; largest: KiB, None when not given
    xmsfail  what: 'alloc' or 'move'; count, None for alloc
"""

import golden

ATTR_DIR, ATTR_ARCH = 0x10, 0x20
DATE = (10 << 9) | (1 << 5) | 1   # 1990-01-01, an entry's date by default
COUNT = 1 << 62                   # the largest count of an event
ATTR_LETTERS = 'rhsvda'           # the attribute bits from the lowest
KEY_NAMES = {'enter': 0x0D, 'ctrl-c': 0x03, 'space': 0x20}


class BadLine(golden.CaseError):
    """A fixture line the sim refuses (its status 98)."""


class BadValue(ValueError):
    """A word the sim refuses, in its words; read() adds the line."""


class Entry:
    """A d or f line: kind 'd' or 'f' (isdir); word, the path as written;
    path, its bytes (X:\\NAME\\...); drive, b'X'; names, the names below
    the root. given, the options the line names; attr, date and time, the
    entry's words (given or by default); noenter and nomake; content, for
    a file, (size, data, fill, last): data every byte when the line gives
    them (last already applied), else None and the file is size bytes of
    fill, the last one last."""

    def __init__(self, kind, line, word, path, drive, names):
        self.name = self.kind = kind
        self.isdir = kind == 'd'
        self.line = line
        self.word, self.path, self.drive, self.names = word, path, drive, names
        self.given = set()
        self.attr = ATTR_DIR if self.isdir else ATTR_ARCH
        self.date = DATE
        self.time = 0
        self.noenter = self.nomake = False
        self.content = None if self.isdir else (0, None, 0, 0)

    def __repr__(self):
        return 'Entry(%r)' % self.line


class Directive:
    """Any other line: name, args (the words after it) and the values of
    its kind (the module's docstring)."""

    def __init__(self, line, words, **values):
        self.line = line
        self.name, self.args = words[0], words[1:]
        self.__dict__.update(values)

    def __repr__(self):
        return 'Directive(%r)' % self.line


class Lines:
    """What read() gives: drives, items and files (the module's
    docstring)."""

    def __init__(self, drives, items, files):
        self.drives, self.items, self.files = drives, items, files


# --- values ----------------------------------------------------------------

def decimal(text, most):
    """A decimal number of at most most, None when text is none."""
    if not text or len(text) > 20 or any(c not in '0123456789' for c in text):
        return None
    v = int(text)
    return v if v <= most else None


def hexnumber(text, digits):
    """0x and 1 to digits hex digits, None when text is none."""
    if not 3 <= len(text) <= 2 + digits or not text.startswith('0x') or any(
            c not in '0123456789abcdefABCDEF' for c in text[2:]):
        return None
    return int(text[2:], 16)


def count(word, least=1, most=COUNT):
    v = decimal(word, most)
    if v is None or v < least:
        raise BadValue('not a count: ' + word)
    return v


def _stamp(text, what, sep, widths, lows, highs, word):
    """A date= or time= value: 0xHHHH, or fields of digits of these widths
    between sep, each within lows..highs, that word() makes the word."""
    v = hexnumber(text, 4)
    if v is not None:
        return v
    starts = [sum(widths[:i]) + i for i in range(len(widths))]
    fields = [decimal(text[at:at + n], 9999) for at, n in zip(starts, widths)]
    if len(text) != starts[-1] + widths[-1] or any(
            text[at - 1] != sep for at in starts[1:]) or any(
            v is None or not lo <= v <= hi
            for v, lo, hi in zip(fields, lows, highs)):
        raise BadValue('bad %s: %s' % (what, text))
    return word(*fields)


def date_word(text):
    """A date= value, YYYY-MM-DD or 0xHHHH, as DOS's date word."""
    return _stamp(text, 'date', '-', (4, 2, 2), (1980, 1, 1), (2107, 12, 31),
                  lambda y, m, d: (y - 1980) << 9 | m << 5 | d)


def time_word(text):
    """A time= value, HH:MM:SS (seconds even) or 0xHHHH, as DOS's time
    word."""
    def word(h, m, s):
        if s % 2:
            raise BadValue('odd seconds: ' + text)
        return h << 11 | m << 5 | s // 2
    return _stamp(text, 'time', ':', (2, 2, 2), (0, 0, 0), (23, 59, 59), word)


def attr_word(text):
    """An attr= value, letters of rhsvda or 0xHH, as the attribute byte."""
    v = hexnumber(text, 2)
    if v is not None:
        return v
    if not text or any(c not in ATTR_LETTERS for c in text):
        raise BadValue('bad attr: ' + text)
    v = 0
    for c in text:
        v |= 1 << ATTR_LETTERS.index(c)
    return v


def key_byte(word):
    """A key of a key or answer line: a printable character, enter, ctrl-c,
    space or \\xHH."""
    if word in KEY_NAMES:
        return KEY_NAMES[word]
    if len(word) == 1 and '\x21' <= word <= '\x7e':
        return ord(word)
    if len(word) == 4 and word.startswith('\\x') and len(golden.unescape(word)) == 1:
        return golden.unescape(word)[0]
    raise BadValue('not a key: ' + word)


# --- paths -----------------------------------------------------------------

def letter(word):
    """A drive letter (upper case) as bytes."""
    if len(word) != 1 or not 'A' <= word <= 'Z':
        raise BadValue('not a drive letter: ' + word)
    return word.encode()


def drive_letter(word, drives):
    """A drive letter of the drives line, as bytes."""
    if letter(word) not in drives:
        raise BadValue('drive %s is not in the drives line' % word)
    return word.encode()


def place(word, path, drives):
    """(drive, names) of an entry's path (bytes, X:\\NAME...; word, as
    written, for the messages)."""
    if len(path) < 2 or path[1:2] != b':':
        raise BadValue('path without drive: ' + word)
    drive = drive_letter(path[:1].decode('latin-1'), drives)
    parts = golden.split_keep(path[2:])
    if len(parts) < 2 or parts[0]:
        raise BadValue('not an absolute path below a root: ' + word)
    for n in parts[1:]:
        if not n:
            raise BadValue('empty name in ' + word)
        if n in (b'.', b'..'):
            raise BadValue('. or .. in ' + word)
        if len(n) > 12:
            raise BadValue('name longer than 12 bytes in ' + word)
        if b'\0' in n:
            raise BadValue('NUL byte in ' + word)
    return drive, parts[1:]


# --- lines -----------------------------------------------------------------

FILE_OPTIONS = ('size', 'data', 'fill', 'last')
OPTIONS = ('attr', 'date', 'time') + FILE_OPTIONS


def entry(line, words, drives):
    """The Entry of a d or f line, its options checked in full."""
    kind = words[0]
    isdir = kind == 'd'
    if len(words) < 2:
        raise BadValue(kind + ' needs a path')
    values = {}
    flags = set()
    for w in words[2:]:
        if w in ('noenter', 'nomake'):
            if not isdir:
                raise BadValue(w + ' is for directories')
            flags.add(w)
            continue
        key, eq, value = w.partition('=')
        if not eq or key not in OPTIONS:
            raise BadValue('unknown option ' + w)
        if key in values:
            raise BadValue('option given twice: ' + key)
        if isdir and key in FILE_OPTIONS:
            raise BadValue(key + ' is for files')
        if key == 'size':
            values[key] = decimal(value, 0xFFFFFFFF)
            if values[key] is None:
                raise BadValue('bad size: ' + value)
        elif key == 'date':
            values[key] = date_word(value)
        elif key == 'time':
            values[key] = time_word(value)
        elif key == 'attr':
            values[key] = attr_word(value)
        elif key == 'data':
            values[key] = golden.unescape(value)
        else:
            values[key] = hexnumber(value, 2)
            if values[key] is None:
                raise BadValue('bad byte: ' + w)
    attr = values.get('attr')
    if attr is not None and isdir and not attr & ATTR_DIR:
        raise BadValue("a directory's attr must have d")
    if attr is not None and not isdir and attr & ATTR_DIR:
        raise BadValue("a file's attr cannot have d")
    data = values.get('data')
    if data is not None and 'fill' in values:
        raise BadValue('data and fill exclude each other')
    if data is not None and 'size' in values and values['size'] != len(data):
        raise BadValue('size=%d but data has %d bytes' % (values['size'], len(data)))
    if 'fill' in values and 'size' not in values:
        raise BadValue('fill needs size')
    size = len(data) if data is not None else values.get('size', 0)
    if 'last' in values and size == 0:
        raise BadValue('last on an empty file')

    path = golden.unescape(words[1])
    e = Entry(kind, line, words[1], path, *place(words[1], path, drives))
    e.given = set(values) | flags
    e.noenter, e.nomake = 'noenter' in flags, 'nomake' in flags
    e.attr = values.get('attr', e.attr)
    e.date = values.get('date', e.date)
    e.time = values.get('time', e.time)
    if not isdir:
        fill = values.get('fill', 0)
        last = values.get('last')
        if data is not None:
            e.content = (size, data if last is None
                         else data[:-1] + bytes([last]), 0, None)
        else:
            e.content = (size, None, fill, fill if last is None else last)
    return e


def block(path, data, drives):
    """The Entry of a `--- file PATH` block (path in bytes)."""
    word = golden.escape(path)
    e = Entry('f', '--- file ' + word, word, path, *place(word, path, drives))
    e.content = (len(data), data, 0, None)
    return e


class _Reader:
    """The state of one read: the lines seen that may come once."""

    def __init__(self, drives):
        self.drives = drives
        self.once = set()

    def once_only(self, what, message):
        if what in self.once:
            raise BadValue(message)
        self.once.add(what)

    def directive(self, line, words):
        """The Directive of a line that is not d, f nor drives."""
        w, n = words[0], len(words)
        d = Directive
        if w == 'current':
            if n != 2:
                raise BadValue('current takes one drive')
            self.once_only('current', 'a second current line')
            return d(line, words, drive=drive_letter(words[1], self.drives))
        if w == 'cwd':
            if n != 3:
                raise BadValue('cwd takes a drive and a path')
            drive = drive_letter(words[1], self.drives)
            self.once_only(('cwd', drive), 'a second cwd line for drive ' + words[1])
            path = golden.unescape(words[2])
            parts = golden.split_keep(path)
            if len(parts) < 2 or parts[0]:
                raise BadValue('cwd path must start with \\: ' + words[2])
            names = [] if parts == [b'', b''] else parts[1:]
            if any(p in (b'', b'.', b'..') for p in names):
                raise BadValue('no such directory: ' + words[2])
            return d(line, words, drive=drive, word=words[2], path=path,
                     names=names)
        if w == 'mount':
            if n != 3:
                raise BadValue('mount takes a drive and a directory')
            drive = drive_letter(words[1], self.drives)
            target = place(words[2], golden.unescape(words[2]), self.drives)
            if target[0] == drive:
                raise BadValue("mount needs a directory below another "
                               "drive's root: " + words[2])
            return d(line, words, drive=drive, target=target)
        if w == 'key':
            if n < 3:
                raise BadValue('key needs a poll number and at least one key')
            return d(line, words, poll=count(words[1]),
                     keys=[key_byte(k) for k in words[2:]])
        if w == 'answer':
            if n < 2:
                raise BadValue('answer needs at least one key')
            return d(line, words, keys=[key_byte(k) for k in words[1:]])
        if w == 'fail':
            if n != 3:
                raise BadValue('fail takes what and a count')
            what = words[1]
            if what == 'heap':
                self.once_only('fail heap', 'a second fail heap line')
                return d(line, words, what=what, count=count(words[2], 0))
            if what in ('dtaset', 'open', 'seen', 'read'):
                return d(line, words, what=what, count=count(words[2]))
            raise BadValue('unknown fault ' + what)
        if w == 'touch':
            if n != 3:
                raise BadValue('touch takes the number of a filefind call and a path')
            return d(line, words, count=count(words[1]), word=words[2])
        if w == 'break':
            if n != 2:
                raise BadValue('break takes the number of a service call')
            return d(line, words, count=count(words[1]))
        if w == 'outcap':
            if n != 2:
                raise BadValue('outcap takes a number of bytes')
            return d(line, words, count=count(words[1], 0))
        if w == 'console':
            if n != 1:
                raise BadValue('console takes nothing')
            return d(line, words)
        if w == 'farmem':
            if n != 2:
                raise BadValue('farmem takes a number of paragraphs')
            return d(line, words, count=count(words[1], 0, 0xA000))
        if w == 'xms':
            self.once_only('xms', 'a second xms line')
            if not 2 <= n <= 3:
                raise BadValue('xms takes the free KiB and largest=KIB')
            kib, largest = kib_word(words[1]), None
            if n == 3:
                if not words[2].startswith('largest='):
                    raise BadValue('unknown xms option ' + words[2])
                largest = kib_word(words[2][8:])
                if largest > kib:
                    raise BadValue('largest block above the free KiB: ' + words[2])
            return d(line, words, kib=kib, largest=largest)
        if w == 'xmsfail':
            if n == 2 and words[1] == 'alloc':
                self.once_only('xmsfail alloc', 'a second xmsfail alloc line')
                return d(line, words, what='alloc', count=None)
            if n == 3 and words[1] == 'move':
                self.once_only('xmsfail move', 'a second xmsfail move line')
                return d(line, words, what='move', count=count(words[2]))
            raise BadValue('xmsfail takes alloc, or move and a count')
        raise BadValue('unknown directive ' + w)


def kib_word(word):
    v = decimal(word, 0xFFFFFFFF)
    if v is None:
        raise BadValue('not a size in KiB below 2^32: ' + word)
    return v


def drives_line(words):
    if len(words) < 2:
        raise BadValue('drives names no drive')
    drives = []
    for w in words[1:]:
        if letter(w) in drives:
            raise BadValue('drive %s listed twice' % w)
        drives.append(w.encode())
    return drives


def read(lines, files=(), where=None):
    """The Lines of a fixture's lines (str) and its file blocks ((path,
    data) in bytes, as golden.parse_case() gives them); BadLine, its
    message after where and a colon, for what the sim refuses."""
    def bad(message, line=None):
        if line is not None:
            message += ' (the line "%s")' % line.strip()
        return BadLine(message if where is None else '%s: %s' % (where, message))

    words_of = []
    for line in lines:
        words = line.split()
        if words and not words[0].startswith('#'):
            words_of.append((line, words))
    # The drives first, as the sim reads them, since every path names one.
    drives = None
    for line, words in words_of:
        if words[0] == 'drives':
            if drives is not None:
                raise bad('a second drives line', line)
            try:
                drives = drives_line(words)
            except BadValue as e:
                raise bad(str(e), line) from None
    if drives is None:
        raise bad('no drives line')
    reader = _Reader(drives)
    items = []
    for line, words in words_of:
        try:
            if words[0] == 'drives':
                items.append(Directive(line, words, drives=drives))
            elif words[0] in ('d', 'f'):
                items.append(entry(line, words, drives))
            else:
                items.append(reader.directive(line, words))
        except BadValue as e:
            raise bad(str(e), line) from None
    if 'xms' not in reader.once and reader.once & {'xmsfail alloc', 'xmsfail move'}:
        raise bad('xmsfail without an xms driver')
    blocks = []
    for path, data in files:
        try:
            blocks.append(block(path, data, drives))
        except BadValue as e:
            raise bad(str(e), '--- file ' + golden.escape(path)) from None
    return Lines(drives, items, blocks)
