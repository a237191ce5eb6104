"""kesp's closing line of the entries its walk passed by, as the POSIX and
Windows builds write it after a complete run, from a list of (kind, path)
in the order the walk met them: the models of the property test and of
the Wine runner both state it."""


def shown(path):
    """A path as kesp's closing line shows it: a control byte as \\xHH."""
    return b''.join(b'\\x%02X' % c if c < 0x20 or c == 0x7F else bytes([c])
                    for c in path)


def grouped(n):
    return ('{:,}'.format(n)).encode()


def passed_line(passed):
    """kesp's closing line of the entries passed by, b'' when none."""
    words = {'rdonly': (b'read-only', b'read-only'), 'hidden': (b'hidden', b'hidden'),
             'system': (b'system', b'system'), 'systemdir': (b'system', b'system'),
             'name': (b'with a name a script cannot carry', b'with names a script cannot carry'),
             'link': (b'link', b'links'), 'device': (b'device', b'devices'),
             'other': (b'other entry', b'other entries'),
             'hiddendir': (b'hidden', b'hidden'),
             'namedir': (b'with a name a script cannot carry',
                         b'with names a script cannot carry')}
    clauses = []
    for kinds, one, many in ((('rdonly', 'hidden', 'system', 'name', 'link', 'device', 'other'),
                              b'file passed by', b'files passed by'),
                             (('hiddendir', 'systemdir', 'namedir'), b'directory not walked',
                              b'directories not walked')):
        parts, total = [], 0
        for k in kinds:
            paths = [p for kk, p in passed if kk == k]
            if not paths:
                continue
            total += len(paths)
            part = grouped(len(paths)) + b' ' + words[k][len(paths) != 1]
            if k in ('name', 'namedir'):
                part += ((b' (' if len(paths) == 1 else b' (the first: ')
                         + shown(paths[0]) + b')')
            parts.append(part)
        if total:
            clauses.append(grouped(total) + b' ' + (one if total == 1 else many) + b': '
                           + b', '.join(parts))
    return b'kesp: ' + b'; '.join(clauses) + b'\n' if clauses else b''
