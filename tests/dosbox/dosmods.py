"""The DOS a DOS test runs on: `--dos NAME` among its arguments picks the
runner module, DOSBox's own (dosrun) by default. Each module has the same
services: launcher, tools_dir, run, run_job, run_jobs, shell, and TOOLS,
the drive where the programs and the outputs are."""

import importlib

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
    return importlib.import_module(MODULES[name]), argv
