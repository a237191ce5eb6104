"""The checker's own test: real runs of kesp-sim with one fault put into
their output, each of which check_sim must report under the promise it
breaks. A checker that passes a broken script proves nothing.

    problems = selftest(kesp, seed)   # [] when every mutant is caught
"""

import copy
import random
import sys
import tempfile

import testpath  # noqa: F401  (the tests' folders, for a run by hand)
import check
import dosmodel
import gen


def _lines(r):
    return r.stdout.split(b'\n')[:-1]


def _set(r, lines):
    r = copy.copy(r)
    r.stdout = b''.join(l + b'\n' for l in lines)
    return r


def _listing(r):
    return [i for i, l in enumerate(_lines(r)) if l.startswith((b'rem del ', b'    del '))]


def m_drop_later(r, m, plan):
    ls = _lines(r)
    i = [k for k in _listing(r) if ls[k].startswith(b'    del ')][-1]
    return _set(r, ls[:i] + ls[i + 1:])


def m_twice(r, m, plan):
    ls = _lines(r)
    i = [k for k in _listing(r) if ls[k].startswith(b'    del ')][0]
    return _set(r, ls[:i + 1] + [ls[i]] + ls[i + 1:])


def m_swap(r, m, plan):
    ls = _lines(r)
    i = [k for k in _listing(r) if ls[k].startswith(b'rem del ')][0]
    ls = list(ls)
    ls[i], ls[i + 1] = b'rem del ' + ls[i + 1][8:], b'    del ' + ls[i][8:]
    ls[i], ls[i + 1] = ls[i + 1], ls[i]
    return _set(r, ls)


def m_percent(r, m, plan):
    ls = [l.replace(b'%%', b'%') for l in _lines(r)]
    return _set(r, ls) if ls != _lines(r) else None


def m_summary(r, m, plan):
    ls = _lines(r)
    ls = ls[:-4] + [ls[-4].replace(b'  to ', b'  to ').replace(b'       to', b'      to ')] + ls[-3:]
    return _set(r, ls)


def m_nosummary(r, m, plan):
    return _set(r, _lines(r)[:-5])


def m_cwd(r, m, plan):
    r = copy.copy(r)
    r.state = copy.deepcopy(r.state)
    d = m.current
    r.state['cwd'][d] = r.state['cwd'][d] + (b'X' if r.state['cwd'][d] == b'\\' else b'\\X')
    return r


def m_status(r, m, plan):
    r = copy.copy(r)
    r.status = 1
    return r


def m_hidden(r, m, plan):
    """A later copy that is a hidden file of the same key, where one exists."""
    ls = _lines(r)
    for node in m.nodes():
        if not node.isdir and node.attr & 0x02:
            return _set(r, ls[:-5] + [b'    del ' + node.full().replace(b'%', b'%%')] + ls[-5:])
    return None


def m_doubled(r, m, plan):
    ls = list(_lines(r))
    i = _listing(r)[-1]
    ls[i] = ls[i][:11] + b'\\' + ls[i][11:]
    return _set(r, ls)


def m_partial(r, m, plan):
    r = copy.copy(r)
    r.stdout = r.stdout[:-3]
    return r


def m_cause(r, m, plan):
    """A stop the machine cannot cause."""
    if plan.stop or any(n.isdir and n.path().count(b'\\') >= 29 for n in m.nodes()):
        return None
    r = _set(r, _lines(r)[:-5])
    r.status, r.stderr = 1, b'Stack overflow.\n'
    return r


def m_dirorder(r, m, plan):
    """Two later copies of one directory swapped."""
    ls = list(_lines(r))
    idx = [k for k in _listing(r) if ls[k].startswith(b'    del ')
           and not ls[k - 1].startswith(b'rem del ')]
    for a in idx:
        for b in idx:
            pa, pb = ls[a][8:], ls[b][8:]
            if a < b and pa.rsplit(b'\\', 1)[0] == pb.rsplit(b'\\', 1)[0]:
                ls[a], ls[b] = ls[b], ls[a]
                return _set(r, ls)
    return None


MUTANTS = [(m_dirorder, 'Order'), (m_cause, 'Stop'), (m_drop_later, 'Complete'), (m_twice, 'Once'), (m_swap, 'Safe'),
           (m_percent, 'Lines'), (m_summary, 'Counted'), (m_nosummary, 'Lines'),
           (m_cwd, 'Restored'), (m_status, 'Stop'), (m_hidden, 'Safe'),
           (m_doubled, 'Safe'), (m_partial, 'Lines')]


def selftest(kesp, seed, want=12):
    rng = random.Random(seed)
    problems, used, tried = [], 0, 0
    caught = {f.__name__: 0 for f, _ in MUTANTS}
    with tempfile.TemporaryDirectory(prefix='kesp-mut-') as tmp:
        while ((used < want or not all(caught.values())) and tried < 3000):
            tried += 1
            lines, args = gen.SimGen(random.Random(rng.getrandbits(64))).machine()
            lines = check.twin_lines(lines) or lines
            m = dosmodel.Machine(lines)
            plan = dosmodel.Plan(m, args)
            r = check.run_sim(kesp, lines, args, tmp)
            if r.status != 0 or len(_listing(r)) < 3 or check.check_sim(lines, args, r):
                continue
            used += 1
            for f, tag in MUTANTS:
                bad = f(r, m, plan)
                if bad is None:
                    continue
                got = check.check_sim(lines, args, bad)
                if any(p.startswith(tag + ':') for p in got):
                    caught[f.__name__] += 1
                else:
                    problems.append('checker misses %s (%s) on %r: %r'
                                    % (f.__name__, tag, args, got[:3]))
        # Injected runs against their twins: a stopped run that skipped a
        # line of the twin's.
        twins = 0
        while twins < want // 2 and tried < 4000:
            tried += 1
            lines, args = gen.SimGen(random.Random(rng.getrandbits(64))).machine()
            tl = check.twin_lines(lines)
            if tl is None:
                continue
            r = check.run_sim(kesp, lines, args, tmp)
            t = check.run_sim(kesp, tl, args, tmp)
            ls = _lines(r)
            if r.status != 1 or len(_listing(r)) < 2 or check.check_sim(lines, args, r, t):
                continue
            twins += 1
            got = check.check_sim(lines, args, _set(r, ls[1:]), t)
            if not any(p.startswith('Twin:') for p in got):
                problems.append('checker misses a skipped line against the twin '
                                'on %r: %r' % (args, got[:3]))
        if twins < want // 2:
            problems.append('only %d stopped runs with listing lines found' % twins)
    print("selftest: %d machines tried, %d used" % (tried, used)) if __name__ == "__main__" else None
    for name, n in caught.items():
        if not n:
            problems.append('mutant %s never applied' % name)
    return problems


if __name__ == '__main__':
    ps = selftest(sys.argv[1], 7)
    for p in ps:
        print(p)
    print('%d problems' % len(ps))
