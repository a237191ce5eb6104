"""Greedy shrinking of a failing machine, and its .case file.

    lines, args = shrink(lines, args, still_fails)

still_fails(lines, args) says whether a smaller machine still breaks the
same promise. Whole directive lines go first, then arguments, then the
words of d, f, key and answer lines, each kept out while the failure
stays, until no single deletion keeps it.
"""

import golden


def _words_variants(line):
    """The line without one of its optional words."""
    words = line.split(' ')
    head = {'d': 2, 'f': 2, 'key': 3, 'answer': 2}.get(words[0])
    if head is None:
        return
    for i in range(head, len(words)):
        yield ' '.join(words[:i] + words[i + 1:])


def shrink(lines, args, still_fails, budget=400):
    """The smallest machine greedy deletion finds; budget caps the runs."""
    runs = [0]

    def fails(l, a):
        if runs[0] >= budget:
            return False
        runs[0] += 1
        return still_fails(l, a)

    changed = True
    while changed and runs[0] < budget:
        changed = False
        i = 0
        while i < len(lines):
            if lines[i].startswith('drives '):
                i += 1
                continue
            cand = lines[:i] + lines[i + 1:]
            if fails(cand, args):
                lines, changed = cand, True
            else:
                i += 1
        i = 0
        while i < len(args):
            cand = args[:i] + args[i + 1:]
            if fails(lines, cand):
                args, changed = cand, True
            else:
                i += 1
        for i in range(len(lines)):
            for v in list(_words_variants(lines[i])):
                if v.split(' ')[0] in ('key', 'answer') and len(v.split(' ')) < (
                        3 if v.startswith('key') else 2):
                    continue
                cand = lines[:i] + [v] + lines[i + 1:]
                if fails(cand, args):
                    lines, changed = cand, True
        # Fewer drives, when no line names the one left out.
        head = lines[0].split()
        if head[0] == 'drives' and len(head) > 2:
            for d in head[1:]:
                used = any(d + ':' in l or l.split()[1:2] == [d] for l in lines[1:])
                if not used:
                    cand = ['drives ' + ' '.join(x for x in head[1:] if x != d)] + lines[1:]
                    if fails(cand, args):
                        lines, changed = cand, True
                        break
    return lines, args


def case_text(lines, args, problems, result, origin, expect=None):
    """A .case file of a failing machine: the fixture, its arguments, a
    comment naming the broken promises and what the run wrote; status and
    finals as the checker expects them when it can state them (expect:
    {'status': N, 'finals': [...lines], 'stderr': bytes}), else as seen."""
    out = ['# %s' % origin]
    for p in problems:
        for k, chunk in enumerate(_wrap(p)):
            out.append(('# ' if k == 0 else '#   ') + chunk)
    out += lines
    out += ['arg ' + golden.escape(a) for a in args]
    if expect and 'status' in expect:
        out.append('status %d' % expect['status'])
        out += expect.get('finals', [])
    else:
        out.append('# status as the run ended (the checker cannot state it):')
        out.append('status %s' % result.status)
    out.append('# kesp-sim ended with status %s and wrote:' % result.status)
    for name, data in (('stdout', result.stdout), ('stderr', result.stderr)):
        for l in golden.show_lines(data):
            out.append('#   %s| %s' % (name, l))
    if result.state:
        out.append('#   state| current %s; %s' % (
            (result.state['current'] or b'?').decode(),
            ', '.join('%s %s' % (d.decode(), golden.escape(p))
                      for d, p in sorted(result.state['cwd'].items()))))
    out.append('# The expected stdout and stderr blocks are left to the reader.')
    return '\n'.join(out) + '\n'


def _wrap(text, width=74):
    text = text.replace('\n', ' ')
    while len(text) > width:
        cut = text.rfind(' ', 0, width)
        if cut <= 0:
            cut = width
        yield text[:cut]
        text = text[cut:].lstrip()
    yield text
