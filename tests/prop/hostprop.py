"""The property test on real trees, for the POSIX build (build/kesp).

Trees come from hostgen.py (where a sketch is described) and are checked by
hostcheck.py (where the host rules are listed). This file holds sketches in
and out of JSON, their shrinking, the run loop over random trees, the
replay of earlier failures and the host checker's self-test.
"""

import json
import os
import stat
import tempfile
import time

import hostlib
from hostcheck import (QUOTED, HPlan, Unmodelled, check_host,
                       run_kesp, sketch_problems, startable, unquote)
from hostgen import (BASES, ZONES, HostGen, expand,
                     hidden_or_unsafe, layout, permissions_stop)


# Sketches in and out of JSON: byte strings as latin-1 text.
def _enc(x):
    if isinstance(x, bytes):
        return {'b': x.decode('latin-1')}
    if isinstance(x, (list, tuple)):
        return [_enc(v) for v in x]
    if isinstance(x, dict):
        return {k: _enc(v) for k, v in x.items()}
    return x


def _dec(x):
    if isinstance(x, dict) and set(x) == {'b'}:
        return x['b'].encode('latin-1')
    if isinstance(x, list):
        return [_dec(v) for v in x]
    if isinstance(x, dict):
        return {k: _dec(v) for k, v in x.items()}
    return x


def load_sketch(path):
    with open(path) as f:
        sketch = _dec(json.load(f))
    sketch['cwd'] = tuple(sketch['cwd'])
    for e in sketch['entries']:
        e['path'] = tuple(e['path'])
        if 'target' in e:
            e['target'] = tuple(e['target'])
    return sketch


def shrink_sketch(sketch, still, budget=300):
    runs = [0]

    def fails(s):
        if runs[0] >= budget:
            return False
        runs[0] += 1
        return still(s)

    changed = True
    while changed and runs[0] < budget:
        changed = False
        for field in ('entries', 'args'):
            i = 0
            while i < len(sketch[field]):
                cand = dict(sketch)
                cand[field] = sketch[field][:i] + sketch[field][i + 1:]
                if fails(cand):
                    sketch, changed = cand, True
                else:
                    i += 1
        for k in range(len(sketch['entries'])):
            e = sketch['entries'][k]
            for opt in ('mode', 'mtime', 'size'):
                if e.get(opt):
                    cand = dict(sketch)
                    ne = dict(e)
                    ne[opt] = None if opt == 'mode' else 0
                    if opt == 'mtime':
                        ne[opt] = BASES[0]
                    cand['entries'] = sketch['entries'][:k] + [ne] + sketch['entries'][k + 1:]
                    if fails(cand):
                        sketch, changed = cand, True
                        e = ne
    return sketch


def run_trees(kesp, count, seed, outdir, first=0, quiet=False):
    import prop_test
    perms = permissions_stop()
    failed = unmodelled = 0
    statuses = {}
    t0 = time.time()
    with tempfile.TemporaryDirectory(prefix='kesp-hprop-') as tmp:
        for i in range(first, first + count):
            rng = prop_test.machine_rng(seed, i)
            sketch = HostGen(rng).tree()
            again = rng.random() < 0.1
            problems, r = sketch_problems(kesp, sketch, tmp, perms, again)
            if problems is None:
                unmodelled += 1
                continue
            statuses[r.status] = statuses.get(r.status, 0) + 1
            if not problems:
                continue
            failed += 1
            want = prop_test.signature(problems[0])

            def still(s):
                p, _ = sketch_problems(kesp, s, tmp, perms, again)
                return bool(p) and any(prop_test.signature(x) == want for x in p)

            small = shrink_sketch(sketch, still)
            sp, sr = sketch_problems(kesp, small, tmp, perms, again)
            name = os.path.join(outdir, 'prop-host-%d-%d.json' % (seed, i))
            with open(name, 'w') as f:
                json.dump(_enc(dict(small, problems=sp or problems,
                                    origin='tree %d of seed %d, root %s'
                                    % (i, seed, os.geteuid() == 0),
                                    stdout=(sr or r).stdout,
                                    stderr=(sr or r).stderr,
                                    status=(sr or r).status)), f, indent=1)
            print('FAIL tree %d: %s' % (i, problems[0]))
            for p in (sp or problems)[:6]:
                print('    ' + p)
            print('    shrunk to %d entries, %d arguments: %s'
                  % (len(small['entries']), len(small['args']), name))
    if not quiet:
        print('host: %d trees in %.1f s, %d failed, %d outside the model; '
              'statuses %s; permissions %s' % (
                  count, time.time() - t0, failed, unmodelled,
                  dict(sorted(statuses.items(), key=str)),
                  'stop this user' if perms else
                  'do not stop root (about a third of the trees run as nobody)'))
    return failed, statuses, unmodelled


def replay(kesp, paths):
    """Lays out and checks the shrunk trees of earlier failures."""
    perms = permissions_stop()
    bad = 0
    with tempfile.TemporaryDirectory(prefix='kesp-hprop-') as tmp:
        for path in paths:
            sketch = load_sketch(path)
            p, _ = sketch_problems(kesp, sketch, tmp, perms)
            print('%s %s' % ('FAIL' if p else 'ok  ' if p is not None else 'SKIP', path))
            for x in p or ():
                print('    ' + x)
            bad += bool(p)
    return bad


def selftest(kesp, seed, want=6):
    """The host checker's own test: real runs with one fault put into the
    script, each of which check_host must report (see mutate.py)."""
    import copy
    import prop_test
    perms = permissions_stop()
    problems, used = [], 0
    caught = {'quotes': 0, 'unlistable': 0, 'key': 0}
    with tempfile.TemporaryDirectory(prefix='kesp-hmut-') as tmp:
        for i in range(600):
            if used >= want and all(caught.values()):
                break
            sketch = HostGen(prop_test.machine_rng(seed, 10 ** 6 + i)).tree()
            sketch['full'], sketch['user'] = False, None
            top = os.fsencode(hostlib.plain_tempdir())
            try:
                layout(sketch, top)
                cwd = os.path.join(top, *sketch['cwd']) if sketch['cwd'] else top
                os.makedirs(cwd, exist_ok=True)
                args = [expand(a, top) for a in sketch['args']]
                if not startable(top, cwd, perms):
                    continue
                try:
                    plan = HPlan(args, cwd, ZONES[sketch['tz']], perms, top)
                except (Unmodelled, OSError):
                    continue
                r = run_kesp(kesp, args, cwd, sketch['tz'], False, tmp)
                lines = r.stdout.split(b'\n')
                if r.status != 0 or check_host(plan, r) or len(lines) < 8:
                    continue
                used += 1
                mutants = []
                for k, l in enumerate(lines):
                    if l.startswith(b'    del "'):
                        mutants.append(('quotes', lines[:k] + [l[:8] + l[9:-1]] + lines[k + 1:]))
                        break
                for k, l in enumerate(lines):
                    if l.startswith(b'    del Z:'):
                        mutants.append(('quotes', lines[:k] + [l[:8] + b'"' + l[8:] + b'"'] + lines[k + 1:]))
                        break
                for n in hostlib_walk(top):
                    st = os.lstat(n)
                    name = os.path.basename(n)
                    if (not stat.S_ISDIR(st.st_mode) and (not stat.S_ISREG(st.st_mode)
                            or hidden_or_unsafe(name) or not st.st_mode & 0o200)):
                        fake = b'Z:' + n.replace(b'/', b'\\').replace(b'%', b'%%')
                        if any(b in QUOTED for b in n):
                            fake = b'"' + fake + b'"'
                        mutants.append(('unlistable', lines[:-6] + [b'    del ' + fake] + lines[-6:]))
                        break
                # The same file a second later in the next two-second step:
                # its key changes, so it is no copy any more.
                named = [l[8:] for l in lines if l.startswith(b'    del ')]
                if named:
                    path, _ = unquote(named[0])
                    st = os.lstat(path)
                    os.utime(path, (st.st_mtime + 2, st.st_mtime + 2))
                    mutants.append(('key', lines))
                for what, ls in mutants:
                    bad = copy.copy(r)
                    bad.stdout = b'\n'.join(ls)
                    got = check_host(plan, bad)
                    if got:
                        caught[what] += 1
                    else:
                        problems.append('host checker misses a %s mutant on %r'
                                        % (what, args))
            finally:
                hostlib.remove_tree(top)
    for what, n in caught.items():
        if not n:
            problems.append('host mutant %s never applied' % what)
    return problems


def hostlib_walk(top):
    for dirpath, dirnames, filenames in os.walk(top):
        for n in dirnames + filenames:
            yield os.path.join(dirpath, n)
