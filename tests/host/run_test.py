#!/usr/bin/env python3
"""What kesprun does to the files and what it records: true and false
copies, files changed after kesp and after kespchk, links, bind mounts,
each action on ext4 and tmpfs (and --clone on btrfs and XFS), races driven
at each step by kesprun-hook, stops by signal, its output read back, and
the scripts it refuses.

    python3 tests/host/run_test.py build/kesp build/kespchk build/kesprun build/kesprun-hook

Every case checks both the files left, byte for byte, and the record:
standard output, the count on standard error, the status. No file may be
lost: every file there before a run is still there with its bytes, or the
script names it and another file of its name that the script names still
holds them (the copy that stayed of its class); the count over every case
is printed at the end.

The cases are in run_actions.py, run_keep.py, run_changed.py,
run_races.py, run_record.py, run_shares.py, run_edges.py and
run_input.py; runlib.py has what they share.
"""

import os
import sys

from hostlib import Tally
from runlib import Losses, Progs
from run_actions import actions, clones, limits
from run_changed import aliases, changed
from run_edges import edges
from run_input import refused
from run_keep import kept_aliases, trees
from run_races import hook_main, hook_races, stops
from run_record import records
from run_shares import shares


def main():
    if len(sys.argv) == 5 and sys.argv[1] == '--hook':
        hook_main(*sys.argv[2:])
        return 0
    if len(sys.argv) != 5:
        sys.exit('usage: run_test.py build/kesp build/kespchk build/kesprun build/kesprun-hook')
    progs = Progs(*(os.path.abspath(a) for a in sys.argv[1:]))
    for prog in sys.argv[1:]:
        if not os.access(prog, os.X_OK):
            print('SKIP everything: %s is not an executable' % prog)
            return 77
    tally, losses = Tally(), Losses()
    actions(tally, progs, losses)
    trees(tally, progs, losses)
    kept_aliases(tally, progs, losses)
    limits(tally, progs, losses)
    clones(tally, progs, losses)
    changed(tally, progs, losses)
    aliases(tally, progs, losses)
    shares(tally, progs, losses)
    hook_races(tally, progs, losses)
    stops(tally, progs, losses)
    records(tally, progs, losses)
    refused(tally, progs, losses)
    edges(tally, progs, losses)
    print('files lost: %d' % losses.total)
    if tally.passed + tally.failed == 0:
        print('%d skipped' % tally.skipped)
        return 77
    return tally.finish()


if __name__ == '__main__':
    sys.exit(main())
