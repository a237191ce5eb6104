#!/usr/bin/env python3
"""kespchk beside a cmp loop, and kesp + kespchk beside jdupes, on trees of
large files; with --before, beside another build of kespchk.

    python3 bench/kespchk.py [--kesp build/kesp] [--kespchk build/kespchk]
                             [--before OLD/kespchk] [--runs R]
                             [--workdir DIR] [--keep] [--quick]
    python3 bench/kespchk.py --clean [--workdir DIR]

Trees, made once under WORKDIR (default /var/tmp/kesp-bench) and reused:
media-2000 (host-scale.py's: 1,000 pseudo-random files of 1 MiB under
camera/, each with a true copy, same name, bytes and mtime, under backup/)
and half-2000 (the same, but 500 of the copies under backup/, picked at
random, differ in their last byte: kesp still names them copies), and
classes-2000: 2,000 groups, each a name of one size (256 KiB to 1 MiB) and
time with 3 to 5 classes of pseudo-random bytes, each class 1 to 3 copies,
in folders s00 .. s14 (about 10 GiB). --quick makes and uses media-200,
half-200 and classes-200 instead.

On each tree, cache warm (each command runs once unmeasured first), R times
(default 3), min and median wall time:
  kesp TREE > SCRIPT;
  kespchk SCRIPT > OUT;
  a cmp loop: sh reads the script's pairs (each later copy with its first
  copy) and runs one `cmp -s FIRST LATER` a pair;
  jdupes -r -q TREE (installed through tests/install-missing.sh).
It prints kespchk / cmp loop and (kesp + kespchk) / jdupes, and checks
kespchk's output against what the generator made: every false copy is
`rem kept`, every `    del ` left is a true copy, every other line is kept.
On classes-2000: kesp, kespchk, kespchk -k s00 -k s01 and jdupes (no cmp
loop: it compares each copy with its group's first copy only), each
output checked line by line against the generator's classes. With
--before, that build runs too, its runs taking turns with kespchk's
(3 R of each), and kespchk / before is printed: the goal is 1.05 on
media-2000, whose groups are one class each.
A wrong output makes the exit status 1. Without build/kespchk the other
figures are still printed. --clean removes the trees (and kept scratch).
Linux only (os.sched_getaffinity). Arguments of host-scale.py that this
benchmark does not use (--sizes) are taken and ignored, so that
bench/run-all.sh can pass both the same ones.
"""

import argparse
import collections
import importlib.util
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_spec = importlib.util.spec_from_file_location('host_scale', os.path.join(ROOT, 'bench', 'host-scale.py'))
hs = importlib.util.module_from_spec(_spec)   # its media tree, tree markers and kesp check
_spec.loader.exec_module(hs)

MIB = hs.MIB
ENV = hs.ENV
CMP_LOOP = ('while IFS="$(printf \'\\t\')" read -r a b; do '
            'cmp -s "$a" "$b"; r=$?; [ $r -eq 0 ] || printf \'%s %s\\n\' $r "$b"; '
            'done < "$1"')


# --- trees ---------------------------------------------------------------

def false_picks(n):
    """The indexes whose copy under backup/ differs: half of them, at random."""
    return sorted(random.Random(hs.SEED + 1).sample(range(n), n // 2))


def gen_half(top, n):
    """host-scale.py's media tree of n files, but the copies of false_picks(n)
    have their last byte changed (same name, size and mtime)."""
    rng = random.Random(hs.SEED)
    picks = set(false_picks(n))
    false = []
    for i in range(n):
        data = rng.randbytes(MIB)
        name = os.path.join('d%02d' % (i // 100), 'IMG_%05d.JPG' % i)
        for side in ('camera', 'backup'):
            if side == 'backup' and i in picks:
                data = data[:-1] + bytes([data[-1] ^ 0xff])
                false.append(name)
            os.makedirs(os.path.join(top, side, os.path.dirname(name)), exist_ok=True)
            hs.write_file(None, os.path.join(top, side, name), data, hs.MTIME0 + 2 * i)
    return {'files': 2 * n, 'copies': n, 'false': false,     # d##/IMG_#####.JPG 'dirs': 2 + 2 * ((n + 99) // 100),
            'avg_name': len('IMG_00000.JPG')}


KIB = 1 << 10
SIDES = 15      # folders s00 .. s14 of the classes tree: room for 5 classes of 3 copies


def gen_classes(top, groups):
    """groups names, each of one size (256 KiB to 1 MiB) and mtime, with 3
    to 5 classes of pseudo-random bytes of 1 to 3 copies each, every copy
    in a side folder of its own: sNN/dMM/COVER_#####.JPG."""
    rng = random.Random(hs.SEED + 2)
    files, sizes = [], []
    for g in range(groups):
        size = rng.randint(256 * KIB, MIB)
        counts = [rng.randint(1, 3) for _ in range(rng.randint(3, 5))]
        sides = iter(rng.sample(range(SIDES), sum(counts)))
        name = os.path.join('d%02d' % (g // 100), 'COVER_%05d.JPG' % g)
        for c, n in enumerate(counts):
            data = rng.randbytes(size)
            for _ in range(n):
                rel = os.path.join('s%02d' % next(sides), name)
                os.makedirs(os.path.join(top, os.path.dirname(rel)), exist_ok=True)
                hs.write_file(None, os.path.join(top, rel), data, hs.MTIME0 + 2 * g)
                files.append([rel, g, c])
        sizes.append(size)
    return {'files': len(files), 'groups': groups, 'sizes': sizes, 'classes': files,
            'bytes': sum(sizes[g] for _, g, _ in files)}


def trees(n):
    return [('media-%d' % (2 * n), lambda top: hs.gen_media(top, n), 2 * n * (MIB + 4096)),
            ('half-%d' % (2 * n), lambda top: gen_half(top, n), 2 * n * (MIB + 4096)),
            # 4 classes of 2 copies of 640 KiB on average
            ('classes-%d' % (2 * n), lambda top: gen_classes(top, 2 * n), 2 * n * 8 * 660 * KIB)]


def check_space(workdir, plans):
    missing = [p for p in plans if not os.path.exists(os.path.join(workdir, p[0] + '.json'))]
    need = sum(p[2] for p in missing) + (1 << 30)
    free = shutil.disk_usage(workdir).free
    if free < need:
        sys.exit('not enough room in %s for %s: need %.1f GiB, have %.1f GiB (use --workdir or --quick)'
                 % (workdir, ', '.join(p[0] for p in missing), need / (1 << 30), free / (1 << 30)))


# --- the script ----------------------------------------------------------

def script_path(written):
    """The POSIX path of a path as kesp writes it: quotes off, %% to %, Z:\\ to /."""
    p = written
    if len(p) >= 2 and p[0] == '"' and p[-1] == '"':
        p = p[1:-1]
    p = p.replace('%%', '%')
    if not p.startswith('Z:\\'):
        sys.exit('a script path not on Z:\\: %r' % written)
    return os.fsdecode(p[2:].replace('\\', '/').encode('latin-1'))


def pairs_of(script):
    """[(first copy, later copy)] of a script, in its order: a later copy's
    first copy is the last `rem del ` line before it with the same name
    (case folded) and the same size and 2-second mtime."""
    firsts = {}
    pairs = []
    with open(script, encoding='latin-1') as f:
        for line in f.read().splitlines():
            if line.startswith('rem del ') or line.startswith('    del '):
                path = script_path(line[8:])
                st = os.stat(path)
                key = (os.path.basename(path).lower(), st.st_size, int(st.st_mtime) // 2)
                if line[0] == 'r':
                    firsts[key] = path
                elif key not in firsts:
                    sys.exit('%s: no first copy for %r' % (script, line))
                else:
                    pairs.append((firsts[key], path))
    return pairs


# --- running the tools ---------------------------------------------------

def run_once(cmd, out, ok=(0,)):
    """(wall seconds, exit status, stderr) of one run of cmd, stdout to out."""
    with open(out, 'wb') as fo:
        start = time.perf_counter()
        res = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=fo, stderr=subprocess.PIPE, env=ENV)
        wall = time.perf_counter() - start
    if res.returncode not in ok:
        sys.exit('%s: status %d, stderr:\n%s' % (' '.join(cmd), res.returncode,
                                                 res.stderr[-2000:].decode(errors='replace')))
    return wall, res.returncode, res.stderr.decode(errors='replace')


def timed(cmd, out, runs, ok=(0,)):
    """(min s, median s, first run's status and stderr): one unmeasured run
    to warm the cache, then runs measured ones; the output of the last one
    stays in out."""
    _, code, err = run_once(cmd, out, ok)
    walls = [run_once(cmd, out, ok)[0] for _ in range(runs)]
    return min(walls), statistics.median(walls), code, err


def timed_turns(cmds, outs, runs, ok=(0,)):
    """timed() for several commands whose measured runs take turns (the
    order turned round each time), so that a drift of the machine falls
    on each alike: [(min s, median s, status, stderr)] in cmds' order."""
    firsts = [run_once(c, o, ok)[1:] for c, o in zip(cmds, outs)]
    walls = [[] for _ in cmds]
    for r in range(runs):
        order = range(len(cmds)) if r % 2 == 0 else reversed(range(len(cmds)))
        for k in order:
            walls[k].append(run_once(cmds[k], outs[k], ok)[0])
    return [(min(w), statistics.median(w)) + f for w, f in zip(walls, firsts)]


def jdupes_ready():
    """None when jdupes can run, else why it is skipped."""
    if not shutil.which('jdupes'):
        print('installing jdupes ...', flush=True)
        res = subprocess.run(['bash', os.path.join(ROOT, 'tests', 'install-missing.sh'), 'jdupes:jdupes'],
                             env=ENV, capture_output=True, text=True)
        if res.returncode != 0 or not shutil.which('jdupes'):
            return 'install failed: ' + ((res.stderr or res.stdout).strip().splitlines() or ['?'])[-1]
    return None


def later_copies_of_jdupes(out):
    """Lines beyond the first of each group of jdupes's output."""
    with open(out, 'rb') as f:
        blocks = [b for b in re.split(rb'\n\s*\n', f.read()) if b.strip()]
    return sum(len(b.strip().splitlines()) - 1 for b in blocks)


# --- checking kespchk's output -------------------------------------------

def summary_numbers(lines):
    """The numbers of the summary lines: the `rem ` lines that name no file."""
    tail = [l for l in lines if l.startswith('rem ') and not re.match(r'rem (del|kept) ', l)]
    return [[int(x) for x in re.findall(r'\d+', l)] for l in tail]


def recount(pairs):
    """The summary numbers of the groups in pairs (files in them and later
    copies; their bytes; their kilobytes), kilobytes rounded down, then up."""
    files = {p for pair in pairs for p in pair}
    size = sum(os.path.getsize(p) for p in files)
    later = sum(os.path.getsize(b) for _, b in pairs)
    return [[len(files), len(pairs)], [size, later], [size // 1024, later // 1024]], \
           [[len(files), len(pairs)], [size, later], [-(-size // 1024), -(-later // 1024)]]


def check_kespchk(script, out, code, err, top, meta, cmp_false, pairs):
    """A list of what is wrong with kespchk's output (empty when right),
    and a line saying what was checked. The summary may stay as kesp wrote
    it or count only the later copies left."""
    false = set(meta.get('false', []))
    def is_false(path):     # the pair of camera/NAME and backup/NAME differs
        return os.path.relpath(path, top).split(os.sep, 1)[1] in false
    with open(script, encoding='latin-1') as f:
        want = f.read().splitlines()
    with open(out, encoding='latin-1') as f:
        got = f.read().splitlines()
    wrong = []
    if {p for p in cmp_false if is_false(p)} != cmp_false or len(cmp_false) != len(false):
        wrong.append('the cmp loop found %d false copies, the generator made %d'
                     % (len(cmp_false), len(false)))
    kept = left = left_false = kept_true = other = 0
    first_of = {b: a for a, b in pairs}
    left_pairs = []
    summary = 'summary as kesp wrote it'
    if summary_numbers(got) != summary_numbers(want):
        summary = 'summary counts the later copies left'
    for i, (w, g) in enumerate(zip(want, got)):
        if w.startswith('rem ') and not re.match(r'rem (del|kept) ', w):
            continue            # the summary, checked below
        if w == g:
            if w.startswith('    del '):
                left += 1
                left_pairs.append((first_of[script_path(w[8:])], script_path(w[8:])))
                if is_false(script_path(w[8:])):
                    left_false += 1
                    wrong.append('line %d: a false copy kept as `    del `: %s' % (i + 1, w))
        elif w.startswith('    del ') and g.startswith('rem kept ' + w[8:] + ' ('):
            kept += 1
            if not is_false(script_path(w[8:])):
                kept_true += 1
                wrong.append('line %d: a true copy made `rem kept`: %s' % (i + 1, w))
        else:
            other += 1
            wrong.append('line %d: %r became %r' % (i + 1, w, g))
    if summary_numbers(got) not in [summary_numbers(want)] + list(recount(left_pairs)):
        summary = 'summary wrong'
        wrong.append('summary %r, the later copies left make %r'
                     % (summary_numbers(got), recount(left_pairs)[0]))
    if len(got) != len(want):
        wrong.append('%d lines, the script has %d' % (len(got), len(want)))
    if kept != len(false):
        wrong.append('%d `rem kept` lines for %d false copies' % (kept, len(false)))
    if code != (1 if false else 0):
        wrong.append('exit status %d' % code)
    errlines = err.strip().splitlines()
    if len(errlines) != (1 if false else 0):
        wrong.append('stderr has %d lines: %r' % (len(errlines), err[-500:]))
    said = ('%d `rem kept` lines (%d of them true copies) for %d false copies; %d `    del ` lines '
            'left (%d of them false copies); %d other lines changed; %s; exit status %d%s'
            % (kept, kept_true, len(false), left, left_false, other, summary, code,
               '; stderr: ' + errlines[0] if errlines else ''))
    return wrong, said


# --- one tree --------------------------------------------------------------

def measure(top, meta, tools, runs, scratch, have_jdupes):
    name = meta['name']
    n = meta['copies']
    fig = {}
    script = os.path.join(scratch, name + '.bat')
    fig['kesp'] = timed([tools['kesp'], top], script, runs)
    hs.check_kesp(script, meta)

    pairs = pairs_of(script)
    pairfile = os.path.join(scratch, name + '.pairs')
    with open(pairfile, 'wb') as f:
        f.writelines(os.fsencode(a) + b'\t' + os.fsencode(b) + b'\n' for a, b in pairs)
    cmpout = os.path.join(scratch, name + '.cmp')
    fig['cmp loop'] = timed(['/bin/sh', '-c', CMP_LOOP, 'sh', pairfile], cmpout, runs)
    with open(cmpout, 'rb') as f:
        cmp_res = [l.split(b' ', 1) for l in f.read().splitlines()]
    if any(r != b'1' for r, _ in cmp_res):
        sys.exit('cmp failed on %s: %r' % (name, [l for l in cmp_res if l[0] != b'1'][:5]))
    cmp_false = {os.fsdecode(p) for _, p in cmp_res}

    wrong = before = None
    if 'kespchk' in tools:
        chkout = os.path.join(scratch, name + '.chk.bat')
        if 'before' in tools:
            bout = os.path.join(scratch, name + '.before.bat')
            fig['kespchk'], fig['before'] = timed_turns(
                [[tools['kespchk'], script], [tools['before'], script]], [chkout, bout],
                3 * runs, ok=(0, 1))
            before = check_kespchk(script, bout, fig['before'][2], fig['before'][3],
                                   top, meta, cmp_false, pairs)
        else:
            fig['kespchk'] = timed([tools['kespchk'], script], chkout, runs, ok=(0, 1))
        wrong, said = check_kespchk(script, chkout, fig['kespchk'][2], fig['kespchk'][3],
                                    top, meta, cmp_false, pairs)

    if have_jdupes:
        jout = os.path.join(scratch, name + '.jdupes')
        fig['jdupes'] = timed(['jdupes', '-r', '-q', top], jout, runs)
        found = later_copies_of_jdupes(jout)
        if found != n - len(meta.get('false', [])):
            sys.exit('jdupes on %s found %d later copies, the tree has %d true ones'
                     % (name, found, n - len(meta.get('false', []))))

    files, nfalse = meta['files'], len(meta.get('false', []))
    print('\n== %s: %s files of 1 MiB, %s later copies (%s true, %s false in the last byte); '
          'cache warm, %d measured runs a tool' % (name, f'{files:,}', f'{n:,}', f'{n - nfalse:,}', f'{nfalse:,}', runs))
    read_gib = 2 * n * MIB / (1 << 30)     # kespchk and cmp read both sides of every pair
    print('  %-9s %9s %9s  %s' % ('tool', 'min s', 'median s', ''))
    notes = {'kesp': 'reads no contents', 'kespchk': '%.1f GiB/s (median)' % (read_gib / fig['kespchk'][1])
             if 'kespchk' in fig else '', 'cmp loop': '%.1f GiB/s (median), %s cmp processes'
             % (read_gib / fig['cmp loop'][1], f'{len(pairs):,}'), 'jdupes': 'jdupes -r -q',
             'before': '%.1f GiB/s (median), --before' % (read_gib / fig['before'][1])
             if 'before' in fig else ''}
    if 'before' in fig:
        notes['kespchk'] += ', runs by turns with before, %d each' % (3 * runs)
    for tool in ('kesp', 'kespchk', 'before', 'cmp loop', 'jdupes'):
        if tool in fig:
            print('  %-9s %9.3f %9.3f  %s' % (tool, fig[tool][0], fig[tool][1], notes[tool]))
        elif tool != 'before':
            print('  %-9s %9s %9s  %s' % (tool, '-', '-', 'missing' if tool == 'kespchk' else 'skipped'))

    def ratio(label, num, den, goal):
        if all(t in fig for t in num + [den]):
            r = [sum(fig[t][k] for t in num) / fig[den][k] for k in (0, 1)]
            print('  %-27s %5.2f (min)  %5.2f (median)%s' % (label, r[0], r[1], goal))
    ratio('kespchk / cmp loop:', ['kespchk'], 'cmp loop', '   goal <= 0.5')
    ratio('(kesp + kespchk) / jdupes:', ['kesp', 'kespchk'], 'jdupes',
          '   goal <= 0.5' if not nfalse else '   (no goal on this tree)')
    ratio('kespchk / before:', ['kespchk'], 'before',
          '   goal <= 1.05 (one class a group)' if not nfalse else '   (no goal on this tree)')
    if wrong is not None:
        print('  check of kespchk: %s: %s' % ('RIGHT' if not wrong else 'WRONG', said))
        for w in wrong[:10]:
            print('    ' + w)
    if before is not None:
        print('  check of before: %s: %s' % ('RIGHT' if not before[0] else 'WRONG', before[1]))
        for w in before[0][:10]:
            print('    ' + w)
    return wrong


# --- the classes tree ------------------------------------------------------

def body_of(text):
    """(head, POSIX path, what follows the path) of each file's line."""
    out = []
    for line in text.splitlines():
        for head in ('rem del ', '    del ', 'rem kept '):
            if line.startswith(head):
                rest = line[len(head):]
                end = rest.index('"', 1) + 1 if rest.startswith('"') else \
                    (rest.index(' (') if ' (' in rest else len(rest))
                out.append((head, script_path(rest[:end]), rest[end:]))
    return out


def classes_want(script_text, top, meta, kept=()):
    """What kespchk writes for the classes tree: [(head, path, reason)] in
    its order (a reason ending in 'offset ' is followed by a number), the
    summary's numbers and the status. In each class the first copy stays,
    or the first under a kept folder (kept: relative paths), which takes
    the class's first line; the other copies under kept folders are kept,
    the rest go; a copy alone in its class is kept unless it heads its
    group."""
    of = {rel: (g, c) for rel, g, c in meta['classes']}
    lines = [p for _, p, _ in body_of(script_text)]
    rel = {p: os.path.relpath(p, top) for p in lines}

    def under(p):
        return any(rel[p].startswith(k + os.sep) for k in kept)
    classes, heads = {}, {}
    for p in lines:
        classes.setdefault(of[rel[p]], []).append(p)
        heads.setdefault(of[rel[p]][0], p)
    want, place = {}, {p: p for p in lines}
    files = dels = size = gone = 0
    for (g, _), copies in classes.items():
        if len(copies) == 1:
            want[copies[0]] = (('rem del ', '') if heads[g] == copies[0]
                               else ('rem kept ', ' (the bytes differ at offset '))
            continue
        mine = [p for p in copies if under(p)]
        stays = mine[0] if mine else copies[0]
        place[copies[0]], place[stays] = stays, copies[0]
        for p in copies:
            want[p] = (('rem del ', '') if p == stays else
                       ('rem kept ', ' (under a kept folder)') if under(p) else ('    del ', ''))
        n = sum(1 for p in copies if want[p][0] == '    del ')
        if n:
            files, dels = files + 1 + n, dels + n
            size, gone = size + meta['sizes'][g] * (1 + n), gone + meta['sizes'][g] * n
    seq = [(want[place[p]][0], place[p], want[place[p]][1]) for p in lines]
    numbers = [[files, files - dels], [size, size - gone], [size // 1024, (size - gone) // 1024]]
    return seq, numbers, int(any(h == 'rem kept ' for h, _, _ in seq))


def before_want(script_text, top, meta):
    """What a build that splits no group writes: each later copy not of
    its group's first copy's bytes kept."""
    of = {rel: (g, c) for rel, g, c in meta['classes']}
    firsts, seq = {}, []
    for head, p, _ in body_of(script_text):
        g, c = of[os.path.relpath(p, top)]
        firsts.setdefault(g, c)
        seq.append((head, p, '') if head == 'rem del ' or c == firsts[g] else
                   ('rem kept ', p, ' (the bytes differ at offset '))
    return seq, None, int(any(h == 'rem kept ' for h, _, _ in seq))


def check_lines(want, out, code):
    """What is wrong with out against want (from classes_want or
    before_want), and a line saying what was checked."""
    seq, numbers, status = want
    with open(out, encoding='latin-1') as f:
        text = f.read()
    got = body_of(text)
    wrong = []
    for k, (w, g) in enumerate(zip(seq, got)):
        ok = w[:2] == g[:2] and (g[2] == w[2] if not w[2].endswith('offset ') else
                                 re.fullmatch(re.escape(w[2]) + r'\d+\)', g[2]))
        if not ok:
            wrong.append('line %d: want %r, got %r' % (k + 1, w, g))
    if len(got) != len(seq):
        wrong.append('%d lines, want %d' % (len(got), len(seq)))
    if numbers is not None and summary_numbers(text.splitlines()) != numbers:
        wrong.append('summary %r, want %r' % (summary_numbers(text.splitlines()), numbers))
    if code != status:
        wrong.append('exit status %d, want %d' % (code, status))
    count = collections.Counter(h for h, _, _ in seq)
    said = ('%d lines: %d `rem del `, %d `    del `, %d `rem kept `%s; exit status %d'
            % (len(seq), count['rem del '], count['    del '], count['rem kept '],
               '' if numbers is None else ', summary', code))
    return wrong, said


def measure_classes(top, meta, tools, runs, scratch, have_jdupes):
    name = meta['name']
    fig, checks = {}, {}
    script = os.path.join(scratch, name + '.bat')
    fig['kesp'] = timed([tools['kesp'], top], script, runs)
    with open(script, encoding='latin-1') as f:
        text = f.read()
    if len(body_of(text)) != meta['files']:
        sys.exit('kesp on %s: %d lines for %d files' % (name, len(body_of(text)), meta['files']))
    kept = ['s13', 's14']   # last in the script's order: their copies take the first lines
    if 'kespchk' in tools:
        chk = [tools['kespchk'], script]
        outs = {t: os.path.join(scratch, '%s.%s.bat' % (name, t.replace(' ', '')))
                for t in ('kespchk', 'kespchk -k', 'before')}
        if 'before' in tools:
            fig['kespchk'], fig['before'] = timed_turns(
                [chk, [tools['before'], script]], [outs['kespchk'], outs['before']],
                3 * runs, ok=(0, 1))
            checks['before'] = check_lines(before_want(text, top, meta), outs['before'],
                                           fig['before'][2])
        else:
            fig['kespchk'] = timed(chk, outs['kespchk'], runs, ok=(0, 1))
        checks['kespchk'] = check_lines(classes_want(text, top, meta), outs['kespchk'],
                                        fig['kespchk'][2])
        karg = [a for k in kept for a in ('-k', os.path.join(top, k))]
        fig['kespchk -k'] = timed([tools['kespchk']] + karg + [script], outs['kespchk -k'],
                                  runs, ok=(0, 1))
        checks['kespchk -k'] = check_lines(classes_want(text, top, meta, kept),
                                           outs['kespchk -k'], fig['kespchk -k'][2])
    sizes = collections.Counter((g, c) for _, g, c in meta['classes'])
    if have_jdupes:
        jout = os.path.join(scratch, name + '.jdupes')
        fig['jdupes'] = timed(['jdupes', '-r', '-q', top], jout, runs)
        found, want = later_copies_of_jdupes(jout), sum(n - 1 for n in sizes.values())
        if found != want:
            sys.exit('jdupes on %s found %d later copies, the tree has %d' % (name, found, want))

    multi = sum(n * meta['sizes'][g] for (g, _), n in sizes.items() if n > 1) / (1 << 30)
    print('\n== %s: %s groups of 3 to 5 classes, %s files, %.1f GiB; %s classes, %s of them '
          'alone; cache warm, %d measured runs a tool'
          % (name, f'{meta["groups"]:,}', f'{meta["files"]:,}', meta['bytes'] / (1 << 30),
             f'{len(sizes):,}', f'{sum(1 for n in sizes.values() if n == 1):,}', runs))
    turns = ', runs by turns with before, %d each' % (3 * runs) if 'before' in fig else ''
    notes = {'kesp': 'reads no contents',
             'kespchk': 'reads the %.1f GiB of the classes of 2 or more: %.1f GiB/s (median)%s'
             % (multi, multi / fig['kespchk'][1], turns) if 'kespchk' in fig else '',
             'kespchk -k': '-k %s: their copies stay' % ' -k '.join(kept),
             'before': '--before: splits no group', 'jdupes': 'jdupes -r -q'}
    print('  %-10s %9s %9s  %s' % ('tool', 'min s', 'median s', ''))
    for tool in ('kesp', 'kespchk', 'kespchk -k', 'before', 'jdupes'):
        if tool in fig:
            print('  %-10s %9.3f %9.3f  %s' % (tool, fig[tool][0], fig[tool][1], notes[tool]))
    for label, num, den, goal in (
            ('kespchk / before:', ['kespchk'], 'before', 'no goal: it splits the groups'),
            ('kespchk -k / kespchk:', ['kespchk -k'], 'kespchk', 'no goal'),
            ('(kesp + kespchk) / jdupes:', ['kesp', 'kespchk'], 'jdupes', 'no goal on this tree')):
        if all(t in fig for t in num + [den]):
            r = [sum(fig[t][k] for t in num) / fig[den][k] for k in (0, 1)]
            print('  %-27s %5.2f (min)  %5.2f (median)   (%s)' % (label, r[0], r[1], goal))
    wrong = []
    for tool in sorted(checks, key=['kespchk', 'kespchk -k', 'before'].index):
        w, said = checks[tool]
        print('  check of %s: %s: %s' % (tool, 'RIGHT' if not w else 'WRONG', said))
        for x in w[:10]:
            print('    ' + x)
        if tool != 'before':
            wrong += w
    return wrong


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--kesp', default=os.path.join(ROOT, 'build', 'kesp'))
    ap.add_argument('--kespchk', default=os.path.join(ROOT, 'build', 'kespchk'))
    ap.add_argument('--before', help='another build of kespchk to time beside it')
    ap.add_argument('--runs', type=int, default=3, help='measured runs a tool (default 3)')
    ap.add_argument('--workdir', default='/var/tmp/kesp-bench')
    ap.add_argument('--keep', action='store_true', help='keep the scratch folder')
    ap.add_argument('--quick', action='store_true', help='trees of 200 files, not 2,000')
    ap.add_argument('--clean', action='store_true', help='remove the trees (and kept scratch) and stop')
    ap.add_argument('--sizes', help=argparse.SUPPRESS)     # host-scale.py's; ignored
    opts = ap.parse_args()
    os.makedirs(opts.workdir, exist_ok=True)
    if opts.clean:
        for name in sorted(os.listdir(opts.workdir)):
            if re.fullmatch(r'(media|half|classes)-\d+(\.json)?|scratch-chk-.*', name):
                path = os.path.join(opts.workdir, name)
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
                print('removed', path)
        return 0

    print('== build/kespchk beside a cmp loop, kesp + kespchk beside jdupes')
    print('cores: %d (%d this process may run on)' % (os.cpu_count(), len(os.sched_getaffinity(0))))
    n = 100 if opts.quick else 1000
    plans = trees(n)
    check_space(opts.workdir, plans)
    scratch = tempfile.mkdtemp(prefix='scratch-chk-', dir=opts.workdir)
    tools = {}
    for tool in ('kesp', 'kespchk'):     # copies: the build may change while this runs
        src = getattr(opts, tool)
        if os.access(src, os.X_OK):
            tools[tool] = os.path.join(scratch, tool)
            shutil.copy2(src, tools[tool])
        elif tool == 'kesp':
            sys.exit('%s: missing; build it: cmake -S . -B build && cmake --build build -j' % src)
        else:
            print('kespchk: %s missing (cmake -S . -B build && cmake --build build -j); '
                  'its figures are left out' % src)
    if opts.before:
        if not os.access(opts.before, os.X_OK):
            sys.exit('--before %s: no program there' % opts.before)
        tools['before'] = os.path.join(scratch, 'kespchk-before')
        shutil.copy2(opts.before, tools['before'])
    why = jdupes_ready()
    if why:
        print('skipping jdupes:', why)

    wrong = []
    start = time.perf_counter()
    for name, gen, _ in plans:
        top, meta = hs.ensure_tree(opts.workdir, name, gen)
        w = (measure_classes if name.startswith('classes-') else measure)(
            top, meta, tools, opts.runs, scratch, not why)
        wrong += w or []
    print('\nAll done in %.0f s.' % (time.perf_counter() - start))
    if opts.keep:
        print('scratch kept:', scratch)
    else:
        shutil.rmtree(scratch)
    return 1 if wrong else 0


if __name__ == '__main__':
    sys.exit(main())
