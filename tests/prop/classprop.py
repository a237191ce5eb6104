#!/usr/bin/env python3
"""Property test of kespchk's classes and kept folders on real trees.

    classprop.py build/kesp build/kespchk [--count N] [--seed S] [--first I]
                 [--out DIR] [--replay FILE.json ...]

Each tree holds groups (files of one name, size and time) whose copies take
their bytes from a few strings of one length, in random folders, some
nested, some below a hub folder that gathers copies; zero to three of its
folders are kept (-k). kesp lists the tree, kespchk -k ... checks the
script, and the run is held against a model of the script:

- every line as the model writes it: in each class (the copies of one
  group with equal bytes) the first copy stays as its `rem del` line, or
  the first copy under a kept folder, which then changes places with the
  class's first line; the other copies under kept folders are kept, the
  rest go; a copy alone in its class is the group's first line or kept
  for the offset where it parts from the group's first copy; the summary
  counts the classes that delete; stderr counts the kept lines; status 1
  when a line is kept, else 0;
- the output read back (the same -k) comes out the same, status 0;
- the `    del` lines carried out on the tree: each class keeps its copies
  under kept folders, or exactly one copy when it has none there, and no
  other file goes.

A failing tree is shrunk, printed with its listing and written to DIR as
JSON (check it again with --replay). The trees of one seed are the same on
every run.
"""

import argparse
import collections
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import testpath  # noqa: F401  (the tests' folders, for a run by hand)
from hostlib import MTIME, plain_tempdir, summary
from classgen import Gen, dos, host, keep_args, layout, tree_rng


TIMEOUT = 120


Run = collections.namedtuple('Run', 'status out err')


def run(argv):
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=TIMEOUT,
                       env=dict(os.environ, TZ='UTC'))
    return Run(p.returncode, p.stdout.decode('latin-1'), p.stderr.decode('latin-1'))


def body(text):
    """The (head, path, rest) of each line above the summary."""
    lines = text.split('\n')
    cut = next((k for k, l in enumerate(lines) if l.startswith('rem File(s)')), len(lines))
    out = []
    for l in lines[:cut]:
        if not l:
            continue
        for head in ('rem del ', '    del ', 'rem kept '):
            if l.startswith(head):
                path, _, rest = l[len(head):].partition(' (')
                out.append((head, path, rest and ' (' + rest))
                break
        else:
            out.append(('?', l, ''))
    return out


# The model.
def first_diff(a, b):
    return next(k for k in range(len(a)) if a[k] != b[k])


def model(sketch, t, script, kept_real):
    """The output kespchk should write for script, its stderr and status."""
    data = {os.path.join(t, f[0]): f for f in sketch['files']}
    lines = [host(p) for _, p, _ in body(script)]

    def key(p):
        return (os.path.basename(p), len(data[p][2]), data[p][1])

    def under(p):
        d = os.path.dirname(p)
        return any(d == k or d.startswith(k + '/') for k in kept_real)

    classes = collections.OrderedDict()
    for p in lines:
        classes.setdefault((key(p), data[p][2]), []).append(p)
    groupfirst = {}
    for p in lines:
        groupfirst.setdefault(key(p), p)
    want = {}           # path: its line's head and reason
    place = {p: p for p in lines}   # a line's path as the model writes it
    files = dels = size = dsize = 0
    for (k, content), copies in classes.items():
        if len(copies) == 1:
            p = copies[0]
            want[p] = ('rem del ', '') if groupfirst[k] == p else (
                'rem kept ', ' (the bytes differ at offset %d)'
                % first_diff(content, data[groupfirst[k]][2]))
            continue
        mine = [p for p in copies if under(p)]
        stays = mine[0] if mine else copies[0]
        if stays != copies[0]:
            place[copies[0]], place[stays] = stays, copies[0]
        want[stays] = ('rem del ', '')
        for p in copies:
            if p != stays:
                want[p] = ('rem kept ', ' (under a kept folder)') if under(p) else ('    del ', '')
        n = sum(1 for p in copies if want[p][0] == '    del ')
        if n:
            files, dels = files + 1 + n, dels + n
            size, dsize = size + len(content) * (1 + n), dsize + len(content) * n
    out = []
    for p in lines:
        head, why = want[place[p]]
        out.append(head + dos(place[p]) + why)
    out = ''.join(l + '\n' for l in out) + summary(files, files - dels, size, size - dsize).decode()
    later = [w for w in want.values() if w[0] != 'rem del ']
    bytes_ = sum(1 for w in later if 'offset' in w[1])
    keep = sum(1 for w in later if 'kept folder' in w[1])
    err = ''
    if bytes_ or keep:
        parts = []
        if bytes_:
            parts.append('%d with other bytes' % bytes_)
        if keep:
            parts.append('%d under %s' % (keep, 'a kept folder' if keep == 1 else 'kept folders'))
        err = 'kespchk: %d of %d later copies kept: %s.\n' % (bytes_ + keep, len(later), ', '.join(parts))
    return out, err, 1 if err else 0, classes, under


def first_line_diff(want, got):
    w, g = want.split('\n'), got.split('\n')
    for k in range(max(len(w), len(g))):
        a = w[k] if k < len(w) else '<none>'
        b = g[k] if k < len(g) else '<none>'
        if a != b:
            return 'line %d: want %r, got %r' % (k + 1, a, b)
    return ''


def carried_out(t, out, classes, under, others):
    """Problems of the tree once out's `    del` lines are carried out."""
    problems = []
    for head, p, _ in body(out):
        if head == '    del ':
            try:
                os.unlink(host(p))
            except OSError as e:
                problems.append('del line names no file: %s (%s)' % (p, e.strerror))
    for (k, _), copies in classes.items():
        left = [p for p in copies if os.path.lexists(p)]
        mine = [p for p in copies if under(p)]
        rel = [os.path.relpath(p, t) for p in copies]
        if not left:
            problems.append('every copy of a class gone: %s' % rel)
        elif mine and left != mine:
            problems.append('a class with copies under kept folders left %s, '
                            'not its kept copies %s' % (
                                [os.path.relpath(p, t) for p in left],
                                [os.path.relpath(p, t) for p in mine]))
        elif not mine and len(left) != 1:
            problems.append('a class with no copy under a kept folder left %d copies: %s'
                            % (len(left), [os.path.relpath(p, t) for p in left]))
    for p in others:
        if not os.path.lexists(p):
            problems.append('a file of no group deleted: %s' % os.path.relpath(p, t))
    return problems


def tree_problems(kesp, kespchk, sketch, tmp, gen=None, mutate=None):
    """Lays out and checks one tree; with gen, kept folders are chosen
    from kesp's script first. mutate(out) puts a fault into the output
    before it is checked (the checker's own test). Returns (problems,
    status)."""
    top = tempfile.mkdtemp(dir=tmp)
    try:
        t = layout(sketch, top)
        k = run([kesp, t])
        if k.status != 0:
            return ['kesp: status %d: %s' % (k.status, k.err.strip())], None
        if gen is not None:
            sketch['keeps'] = gen.keeps(sketch, [os.path.relpath(host(p), t)
                                                 for _, p, _ in body(k.out)])
        args = keep_args(sketch, top, t)
        script = os.path.join(top, 'DUPS.BAT')
        with open(script, 'w', encoding='latin-1') as f:
            f.write(k.out)
        c = run([kespchk] + args + [script])
        if mutate:
            c = c._replace(out=mutate(c.out))
        kept_real = [os.path.join(t, d) for _, d, _ in sketch['keeps']]
        out, err, status, classes, under = model(sketch, t, k.out, kept_real)
        problems = []
        if c.out != out:
            problems.append('output other than the model\'s: ' + first_line_diff(out, c.out))
        if c.err != err:
            problems.append('stderr %r, want %r' % (c.err, err))
        if c.status != status:
            problems.append('status %d, want %d' % (c.status, status))
        again = os.path.join(top, 'AGAIN.BAT')
        with open(again, 'w', encoding='latin-1') as f:
            f.write(c.out)
        a = run([kespchk] + args + [again])
        if (a.status, a.out, a.err) != (0, c.out, ''):
            problems.append('read back: status %d, stderr %r, %s' % (
                a.status, a.err, first_line_diff(c.out, a.out) or 'the same output'))
        grouped = {p for copies in classes.values() for p in copies}
        others = [os.path.join(t, f[0]) for f in sketch['files']
                  if os.path.join(t, f[0]) not in grouped]
        problems += carried_out(t, c.out, classes, under, others)
        return problems, c.status
    finally:
        shutil.rmtree(top)


def listing(sketch):
    """The tree as text: each file's path, time, size and bytes (a digest
    for long ones), and the kept folders."""
    out = []
    for path, mtime, data in sorted(sketch['files']):
        b = data.hex() if len(data) <= 16 else 'sha1 %s' % hashlib.sha1(data).hexdigest()[:12]
        out.append('    %-24s +%ds %7d  %s' % (path, mtime - MTIME, len(data), b))
    for d in sketch['dirs']:
        if not any(f[0].startswith(d + '/') for f in sketch['files']):
            out.append('    %-24s (empty folder)' % (d + '/'))
    for opt, d, form in sketch['keeps']:
        out.append('    kept: %s %s (%s)' % (opt, d, form))
    return '\n'.join(out)


def signature(problem):
    return problem.split(':')[0]


def shrink(kesp, kespchk, sketch, tmp, want, budget=200):
    runs = [0]

    def fails(s):
        if runs[0] >= budget:
            return False
        runs[0] += 1
        p, _ = tree_problems(kesp, kespchk, s, tmp)
        return any(signature(x) == want for x in p)

    changed = True
    while changed:
        changed = False
        for field in ('files', 'keeps', 'dirs'):
            i = 0
            while i < len(sketch[field]):
                cand = dict(sketch)
                cand[field] = sketch[field][:i] + sketch[field][i + 1:]
                if field == 'dirs' and any(k[1] == sketch['dirs'][i] for k in sketch['keeps']):
                    i += 1
                elif fails(cand):
                    sketch, changed = cand, True
                else:
                    i += 1
    return sketch


def to_json(sketch):
    return dict(sketch, files=[[p, m, d.decode('latin-1')] for p, m, d in sketch['files']])


def from_json(j):
    return dict(j, files=[[p, m, d.encode('latin-1')] for p, m, d in j['files']])


def report(kesp, kespchk, sketch, tmp, problems, what, outdir, name):
    small = shrink(kesp, kespchk, from_json(to_json(sketch)), tmp, signature(problems[0]))
    sp, _ = tree_problems(kesp, kespchk, small, tmp)
    print('FAIL %s: %s' % (what, problems[0]))
    for p in problems[1:6]:
        print('    ' + p)
    print('  shrunk to %d files, %d kept folders:' % (len(small['files']), len(small['keeps'])))
    print(listing(small))
    for p in (sp or ['(the shrunk tree passes)'])[:6]:
        print('    ' + p)
    path = os.path.join(outdir, name)
    with open(path, 'w') as f:
        json.dump(dict(to_json(small), origin=what, problems=sp), f, indent=1)
    print('  written to %s; check it again with --replay' % path)


# The checker's own test: faults put into real outputs that it must report.
def turn_first(out):
    """A class's `rem del` line, one whose class deletes, turned into a
    `    del` line: the class loses every copy."""
    lines = out.split('\n')
    for k, l in enumerate(lines):
        if l.startswith('rem del ') and k + 1 < len(lines) and lines[k + 1].startswith('    del '):
            lines[k] = '    del ' + l[8:]
            return '\n'.join(lines)
    return None


def turn_later(out):
    """A `    del` line turned into a `rem del` line: a second copy stays."""
    lines = out.split('\n')
    for k, l in enumerate(lines):
        if l.startswith('    del '):
            lines[k] = 'rem del ' + l[8:]
            return '\n'.join(lines)
    return None


def selftest(kesp, kespchk, seed, tmp, want=4):
    problems, caught = [], collections.Counter()
    for i in range(200):
        if min(caught[f] for f in (turn_first, turn_later)) >= want:
            break
        rng = tree_rng(seed, 10 ** 6 + i)
        g = Gen(rng)
        sketch = g.tree()
        p, _ = tree_problems(kesp, kespchk, sketch, tmp, gen=g)
        if p:
            continue    # the run itself fails: the main loop reports it
        for fault in (turn_first, turn_later):
            applies = [False]

            def mutate(out, fault=fault):
                m = fault(out)
                applies[0] = m is not None
                return out if m is None else m
            got, _ = tree_problems(kesp, kespchk, sketch, tmp, mutate=mutate)
            if applies[0]:
                if got:
                    caught[fault] += 1
                else:
                    problems.append('checker misses %s on tree %d of seed %d'
                                    % (fault.__name__, 10 ** 6 + i, seed))
    for f in (turn_first, turn_later):
        if not caught[f]:
            problems.append('checker: %s never applied' % f.__name__)
    return problems


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('kesp')
    ap.add_argument('kespchk')
    ap.add_argument('--count', type=int, default=300)
    ap.add_argument('--seed', type=int, default=2026)
    ap.add_argument('--first', type=int, default=0)
    ap.add_argument('--out', default=None, help='folder for failing trees '
                    '(default: prop-failures in the working directory)')
    ap.add_argument('--replay', nargs='+', metavar='FILE', help='check the '
                    'JSON trees of earlier failures')
    opts = ap.parse_args(argv)
    kesp, kespchk = os.path.abspath(opts.kesp), os.path.abspath(opts.kespchk)
    outdir = opts.out or os.path.abspath('prop-failures')
    os.makedirs(outdir, exist_ok=True)
    base = plain_tempdir()
    try:
        if opts.replay:
            bad = 0
            for path in opts.replay:
                with open(path) as f:
                    p, _ = tree_problems(kesp, kespchk, from_json(json.load(f)), base)
                print('%s %s' % ('FAIL' if p else 'ok  ', path))
                for x in p:
                    print('    ' + x)
                bad += bool(p)
            return 1 if bad else 0
        blind = selftest(kesp, kespchk, opts.seed, base)
        for p in blind:
            print('CHECKER ' + p)
        failed, statuses, kept = 0, collections.Counter(), collections.Counter()
        t0 = time.time()
        for i in range(opts.first, opts.first + opts.count):
            g = Gen(tree_rng(opts.seed, i))
            sketch = g.tree()
            problems, status = tree_problems(kesp, kespchk, sketch, base, gen=g)
            statuses[status] += 1
            kept[len(sketch['keeps'])] += 1
            if problems:
                failed += 1
                report(kesp, kespchk, sketch, base, problems,
                       'tree %d of seed %d' % (i, opts.seed), outdir,
                       'prop-classes-%d-%d.json' % (opts.seed, i))
        print('classes: %d trees in %.1f s, %d failed; statuses %s; kept folders %s'
              % (opts.count, time.time() - t0, failed, dict(sorted(statuses.items(), key=str)),
                 dict(sorted(kept.items()))))
        return 1 if failed or blind else 0
    finally:
        shutil.rmtree(base)


if __name__ == '__main__':
    sys.exit(main())
