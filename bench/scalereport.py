"""What host-scale.py prints: each tree's figures as it is measured, the
summary of each core count's warm runs, and the closing table of every
tree, core count and cache state beside find and fd, with the files each
tool counted.
"""

from scalerun import LISTERS, PEER_CMDS

DIFFER = 0.01       # counts further apart than this are called out


def cpus(ids):
    """0-3,8 for {0, 1, 2, 3, 8}."""
    ids, spans = sorted(ids), []
    for c in ids:
        if spans and c == spans[-1][1] + 1:
            spans[-1][1] = c
        else:
            spans.append([c, c])
    return ','.join('%d' % a if a == b else '%d-%d' % (a, b) for a, b in spans)


def ratio(a, b):
    return '%.2f' % (a / b)


def counts(res, kesp_files):
    """{tool: files it counted}: kesp's from the Python walk of its rule,
    find's and fd's the lines they printed."""
    found = {'kesp': kesp_files}
    found.update({t: res[t]['listed'] for t in LISTERS if t in res})
    return found


def differ(found):
    """A note when the counts lie more than 1% apart, else ''."""
    low, high = min(found.values()), max(found.values())
    return 'counts differ' if high > low * (1 + DIFFER) else ''


def report(meta, res, empty_kib, seconds, kesp_files):
    """The tree's figures; empty_kib: {tool: peak KiB on an empty directory}
    of kesp and kesp-serial, taken off their peaks for the bytes a file."""
    n = meta['files']
    print('\n== %s: %s files, %s directories, %s true copies, names %.1f bytes on average '
          '(measured in %.0f s)' % (meta['name'], f"{n:,}", f"{meta['dirs']:,}",
                                     f"{meta['copies']:,}", meta['avg_name'], seconds))
    fw, fm = res['find']['wall'], res['find']['peak']
    print('  %-11s %10s %10s %10s %10s %8s %10s' % ('tool', 'wall s', 'peak MiB', 'wall/find',
                                                  'mem/find', 'threads', 'files'))
    for tool, r in res.items():
        files = (f"{r['listed']:,}" if tool in LISTERS else
                 f"{kesp_files:,}" if tool in ('kesp', 'kesp-serial') else '-')
        print('  %-11s %10.4f %10.1f %10.2f %10.2f %8d %10s'
              % (tool, r['wall'], r['peak'] / 1024, r['wall'] / fw, r['peak'] / fm, r['threads'],
                 files))
    note = differ(counts(res, kesp_files))
    print('  (files: the lines find and fdfind printed; for kesp the Python walk\'s count%s)'
          % ('; *** %s ***' % note if note else ''))
    kw, km = res['kesp']['wall'], res['kesp']['peak']
    per = {'us': kw / n * 1e6, 'bytes': (km - empty_kib['kesp']) * 1024 / n, 'to_find': kw / fw}
    per['beyond'] = per['bytes'] - (meta['avg_name'] + 1)
    print('  kesp: %.3f us a file; %.1f bytes of peak memory a file, %.1f per file beyond its '
          'name (%.1f MiB on an empty directory)' % (per['us'], per['bytes'], per['beyond'],
                                                     empty_kib['kesp'] / 1024))
    if 'kesp-serial' in res:
        sw, sm = res['kesp-serial']['wall'], res['kesp-serial']['peak']
        per['serial_us'] = sw / n * 1e6
        print('  kesp-serial: %.3f us a file, %.1f bytes of peak memory a file (%.1f MiB on an '
              'empty directory); kesp/kesp-serial wall %.2f; every script the same bytes as '
              'kesp\'s unless reported above'
              % (per['serial_us'], (sm - empty_kib['kesp-serial']) * 1024 / n,
                 empty_kib['kesp-serial'] / 1024, kw / sw))
    if 'fdfind' in res:
        print('  kesp/fdfind wall %.2f' % (kw / res['fdfind']['wall']))
    return per


def report_cold(cold, runs):
    print('  cold cache, best of %d runs, caches dropped before each: %s'
          % (runs, ', '.join('%s %.3f s' % (t, c['wall']) for t, c in cold.items())))


def summary(rows, per, cores):
    """The markdown table of one core count's warm runs on the generated trees."""
    print('\nSummary (%d cores, warm; best wall time, peak RSS; the peers read contents, kesp '
          'does not):\n' % cores)
    peers = [p for p in PEER_CMDS if any(p in r for _, r in rows)]
    serial = any('kesp-serial' in r for _, r in rows)
    fd = any('fdfind' in r for _, r in rows)
    head = ['tree', 'files', 'kesp s']
    head += ['serial s', 'kesp/serial'] if serial else []
    head += ['find s', 'kesp/find']
    head += ['fdfind s', 'kesp/fdfind'] if fd else []
    head += ['kesp MiB', 'find MiB', 'kesp us/file', 'kesp B/file', 'kesp B/file beyond name']
    head += [p + ' s' for p in peers]
    print('| ' + ' | '.join(head) + ' |')
    print('|' + '---|' * len(head))
    for meta, r in rows:
        p = per[meta['name']]
        kw = r['kesp']['wall']
        cells = [meta['name'], f"{meta['files']:,}", '%.3f' % kw]
        if serial:
            sw = r['kesp-serial']['wall'] if 'kesp-serial' in r else None
            cells += ['%.3f' % sw, ratio(kw, sw)] if sw else ['-', '-']
        cells += ['%.3f' % r['find']['wall'], ratio(kw, r['find']['wall'])]
        if fd:
            dw = r['fdfind']['wall'] if 'fdfind' in r else None
            cells += ['%.3f' % dw, ratio(kw, dw)] if dw else ['-', '-']
        cells += ['%.1f' % (r['kesp']['peak'] / 1024), '%.1f' % (r['find']['peak'] / 1024),
                  '%.2f' % p['us'], '%.0f' % p['bytes'], '%.0f' % p['beyond']]
        cells += ['%.3f' % r[q]['wall'] if q in r else '-' for q in peers]
        print('| ' + ' | '.join(cells) + ' |')
    if 'files-1000000' in per and 'files-100000' in per:
        a, b = per['files-1000000'], per['files-100000']
        line = 'Time a file, 1,000,000 against 100,000 files: kesp %.2f' % (a['us'] / b['us'])
        if 'serial_us' in a and 'serial_us' in b:
            line += ', kesp-serial %.2f' % (a['serial_us'] / b['serial_us'])
        print('\n' + line + '.')


def closing(rows, runs_note):
    """The table of every tree, core count and cache state: rows of
    {'tree', 'cores', 'cache', 'res', 'kesp_files'}."""
    print('\nkesp beside find and fd, like for like (%s; find and fdfind pass by names '
          'beginning with ".", as kesp does; files: what each tool counted, kesp\'s by a Python '
          'walk of its rule, find\'s and fd\'s the lines they printed):\n' % runs_note)
    head = ['tree', 'cores', 'cache', 'kesp s', 'kesp-serial s', 'find s', 'fd s', 'kesp/find',
            'kesp/fd', 'files kesp / find / fd', 'note']
    print('| ' + ' | '.join(head) + ' |')
    print('|' + '---|' * len(head))
    for row in rows:
        r = row['res']
        wall = lambda t: '%.3f' % r[t]['wall'] if t in r else '-'
        kw = r['kesp']['wall']
        found = counts(r, row['kesp_files'])
        cells = [row['tree'], '%d' % row['cores'], row['cache'], wall('kesp'), wall('kesp-serial'),
                 wall('find'), wall('fdfind')]
        cells += [ratio(kw, r[t]['wall']) if t in r else '-' for t in ('find', 'fdfind')]
        cells += [' / '.join(f"{found[t]:,}" if t in found else '-' for t in ('kesp',) + LISTERS),
                  differ(found)]
        print('| ' + ' | '.join(cells) + ' |')
