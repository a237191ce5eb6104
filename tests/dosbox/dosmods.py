"""The DOS a DOS test runs on: `--dos NAME` among its arguments picks the
runner module, DOSBox's own (dosrun) by default. Each module has the same
services: launcher, tools_dir, run, run_job, run_jobs, shell, and TOOLS,
the drive where the programs and the outputs are."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MODULES = {'dosbox': 'dosrun', 'freedos': 'fdrun', 'dosx': 'dosxrun'}


def pick(argv):
    """(module, argv without the option), from sys.argv-like ARGV."""
    argv = list(argv)
    name = 'dosbox'
    if '--dos' in argv:
        i = argv.index('--dos')
        name = argv[i + 1]
        del argv[i:i + 2]
    if name not in MODULES:
        raise SystemExit('--dos: one of %s' % ', '.join(sorted(MODULES)))
    for sub in ('dosbox', 'freedos', 'dosx'):
        path = os.path.join(os.path.dirname(HERE), sub)
        if path not in sys.path:
            sys.path.insert(0, path)
    import importlib
    return importlib.import_module(MODULES[name]), argv
