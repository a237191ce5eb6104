#!/usr/bin/env python3
"""Under DOSBox, KESP.COM writing its script to a disk too small for it.

One floppy image, drive C, holds the walked tree C:\\TREE (many
directories with the same few file names, same size, date and time, so the
script is several times the free space), the start directory C:\\SUB and a
filler file that leaves a few clusters free. Run from C:\\SUB with standard
output on C:\\OUT.TXT:

- OUT.TXT holds the script's first whole lines, as many as fit (DOSBox
  may take the next cluster for a file that ends at a cluster's end, so
  the program, which asks DOS how much room is left, may stop one cluster
  short), nothing of the next line, and no summary;
- "Can't write the script." alone on standard error, status 1;
- C:\\SUB current again.

Two trees: one whose lines have many lengths, with the free space ending
inside a line, and one whose lines are all 32 bytes, so that the free space
ends exactly at a line end. Each tree is also run once with its standard
output on the harness drive, where the whole script must come out as this
file works it out.

The output shares the walked image: with two images mounted, DOSBox 0.74
wrote the walked image's FAT sector over the other's when the program wrote
there. Its FAT images also ignore the write of no bytes that ends a file
at the file pointer, so a partial line, once written, would stay: the
whole-lines checks show that none is written.

    fulldisk.py build/KESP.COM [--dos freedos]
"""

import os
import shutil
import struct
import sys
import tempfile

import dosmods
import dosrun

dos, ARGV = dosmods.pick(sys.argv)
import fatimg  # noqa: E402

STAMP = 631152000  # 1990-01-01 00:00:00 UTC: every file the same stamp
CANT = b"Can't write the script.\r\n"
START = '\\SUB'
TAIL = b' C:\\TREE'
OUT = 'C:\\OUT.TXT'
CLUSTER = 512  # bytes, on a 1.44 MB floppy


# A directory is (file names, [(subdirectory name, directory), ...]), each
# list in creation order.

def mixed_tree():
    """Lines of many lengths: names of 1 to 8 characters, two depths."""
    files = ['A.TXT', 'BB.DAT', 'CCCCCCCC.TXT']
    groups = []
    for g in range(10):
        subs = []
        for j in range(1, 8):
            nested = [('E', (['A.TXT'], []))] if j == 4 else []
            subs.append(('D' + str(j) * j, (files, nested)))
        groups.append(('G%d' % g, (files[:2], subs)))
    return ([], groups)


def even_tree():
    """Every line 32 bytes: C:\\TREE\\Dnnn\\ plus a 9-character name."""
    files = ['ABCDE.TXT', 'FGHIJ.TXT', 'KLMNO.TXT']
    return ([], [('D%03d' % i, (files, [])) for i in range(100)])


def script(tree, top):
    """(listing, summary) that the walk of TREE at TOP writes: each
    directory's files before its subdirectories, depth first; a name's
    first copy is listed when its second copy is met."""
    first, listed, lines = {}, set(), []

    def walk(d, path):
        files, subs = d
        for name in files:
            here = path + '\\' + name
            if name not in first:
                first[name] = here
                continue
            if name not in listed:
                listed.add(name)
                lines.append('rem del ' + first[name])
            lines.append('    del ' + here)
        for name, sub in subs:
            walk(sub, path + '\\' + name)

    walk(tree, top)
    kept = len(listed)
    summary = ['', 'rem File(s)  %10d       to %10d' % (len(lines), kept), '',
               'rem Size     %10d bytes to %10d bytes' % (0, 0),
               'rem            (%7dk)     to   (%7dk)' % (0, 0)]
    crlf = lambda ls: ''.join(l + '\r\n' for l in ls).encode()
    return crlf(lines), crlf(summary)


def line_ends(data):
    """Offsets just past each line feed."""
    return [i + 1 for i, b in enumerate(data) if b == 0x0A]


def build_tree(img, tmp, tree, names):
    """Creates TREE at NAMES on IMG, entries in creation order, empty
    files all with STAMP."""
    files, subs = tree
    if files:
        src = os.path.join(tmp, 'src')
        os.mkdir(src)
        paths = []
        for nm in files:
            path = os.path.join(src, nm)
            open(path, 'wb').close()
            os.utime(path, (STAMP, STAMP))
            paths.append(path)
        fatimg.mtools('mcopy', '-m', '-i', img.path, *paths,
                      fatimg.mpath(names) + '/')
        shutil.rmtree(src)
    for name, sub in subs:
        img.mkdir(names + [name])
        build_tree(img, tmp, sub, names + [name])


def free_bytes(path):
    """Bytes in the free clusters of a FAT12 image."""
    with open(path, 'rb') as f:
        img = f.read()
    bps, spc, res, nfats, rootents, total = struct.unpack_from('<HBHBHH', img, 11)
    fatsz = struct.unpack_from('<H', img, 22)[0]
    first = res + nfats * fatsz + (rootents * 32 + bps - 1) // bps
    clusters = (total - first) // spc
    fat = res * bps
    free = 0
    for n in range(2, clusters + 2):
        v = struct.unpack_from('<H', img, fat + n * 3 // 2)[0]
        free += (v >> 4 if n & 1 else v & 0xFFF) == 0
    return free * bps * spc


def fill(path, tmp, free):
    """Fills the image with FILLER.BIN but for FREE bytes; returns what is
    free then."""
    filler = os.path.join(tmp, 'FILLER.BIN')
    with open(filler, 'wb') as f:
        f.write(b'\0' * (free_bytes(path) - free))
    fatimg.mtools('mcopy', '-i', path, filler, '::/FILLER.BIN')
    os.remove(filler)
    return free_bytes(path)


TALLY = dos.Tally(verbose=True)
check = TALLY.check


def first_difference(a, b):
    return next((i for i, (x, y) in enumerate(zip(a, b)) if x != y),
                min(len(a), len(b)))


def cut_at(data, n):
    """Where offset N falls in DATA's lines, for a failure's detail."""
    start = data.rfind(b'\n', 0, n) + 1
    end = data.find(b'\n', n)
    end = len(data) if end < 0 else end + 1
    return '%d bytes into the line %r' % (n - start, data[start:end])


def case(kesp, runcom, label, tree, clusters, at_line_end):
    """Runs TREE on an image with CLUSTERS clusters free, whose end falls
    at a line end or not as AT_LINE_END says."""
    listing, summary = script(tree, 'C:\\TREE')
    whole = listing + summary
    with tempfile.TemporaryDirectory(prefix='kesp-full-') as tmp:
        tools = dos.tools_dir(tmp, kesp, runcom)
        path = os.path.join(tmp, 'C.img')
        img = fatimg.Image(path)
        img.mkdir(['SUB'])
        img.mkdir(['TREE'])
        build_tree(img, tmp, tree, ['TREE'])
        fill(path, tmp, clusters * 512)
        start = ['c:', 'cd %s' % START]

        # The whole script, on the harness drive: the model above is right.
        trouble, status, _, out, err = dos.run_job(tmp, tools, 'C', start, TAIL)
        check(trouble is None and status == 0 and err == b'',
              '%s, harness drive: status 0, no message' % label,
              'trouble %s, status %s, stderr %r' % (trouble, status, err))
        check(out == whole, '%s, harness drive: the whole script, summary last'
              % label, 'got %d bytes, want %d; first difference at %d'
              % (len(out), len(whole), first_difference(out, whole)))

        free = free_bytes(path)
        ends = line_ends(listing)
        if free != clusters * 512 or len(listing) < 3 * free \
                or (free in ends) != at_line_end:
            raise RuntimeError('%s: %d bytes free for a %d-byte listing; '
                               'a line end there: %s' % (label, free,
                                                         len(listing),
                                                         free in ends))
        fit = max(e for e in ends if e <= free)
        for name in ('ERR.TXT', 'STATE.TXT'):
            os.remove(os.path.join(tools, name))
        trouble, status, state, out, err = dos.run_job(tmp, tools, 'C', start, TAIL,
                                                       out=OUT)
        try:
            fatimg.mtools('mdir', '-i', path, '::/OUT.TXT')
            unread = 'OUT.TXT is empty'
        except RuntimeError as e:
            unread = 'the image no longer reads: %s' % str(e).strip()
    name = '%s, %d bytes free' % (label, free)
    check(trouble is None, '%s: ran to its end' % name, trouble or '')
    check(status == 1, '%s: status 1' % name, 'status %s' % status)
    check(err == CANT, "%s: \"Can't write the script.\" alone on stderr"
          % name, repr(err))
    check(out != b'', '%s: part of the script written' % name, unread)
    check(whole.startswith(out), '%s: a prefix of the script' % name,
          'first difference at %d' % first_difference(out, whole))
    check(out.endswith(b'\r\n') and len(out) in ends,
          '%s: whole lines only, the last ending in CR LF' % name,
          '%d bytes, ending %s' % (len(out), cut_at(whole, len(out))))
    longest = max(b - a for a, b in zip([0] + ends, ends))
    check(fit - CLUSTER - longest < len(out) <= fit,
          '%s: the whole lines that fit, %d bytes, or a cluster less' % (name, fit),
          'got %d bytes' % len(out))
    check(len(out) <= len(listing) and b'rem File(s)' not in out,
          '%s: no summary' % name)
    check(state is not None and state['current'] == b'C',
          '%s: drive C current' % name, repr(state))
    check(state is not None and state['cwd'].get(b'C') == START.encode(),
          '%s: C:%s current' % (name, START), repr(state))


def main():
    if len(ARGV) != 2:
        print('usage: fulldisk.py KESP.COM')
        return 2
    kesp = ARGV[1]
    runcom = dos.launcher(kesp)
    if runcom is None:
        return 77
    case(kesp, runcom, 'lines of many lengths', mixed_tree(), 3, False)
    case(kesp, runcom, '32-byte lines', even_tree(), 4, True)
    return TALLY.finish()


if __name__ == '__main__':
    sys.exit(main())
