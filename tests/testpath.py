"""The folders that the tests' Python modules are imported from, in one
list. A module imports another of any of these folders by its bare name
(import golden, import hostlib, import dosrun), so no two modules of them
share a name, but for scripts that nothing imports (scriptrun.py and
probetest.py stand in tests/dosbox and tests/win both).

ctest gives every Python test these folders as its PYTHONPATH: the test
functions of cmake/tests.cmake take them from `python3 tests/testpath.py`,
which prints them. A script that is also run by hand, outside ctest,
imports this module first, which puts them on sys.path after the script's
own folder: tests/golden.py (`--build dos` and the like load a runner
from another folder), tests/prop/prop_test.py and mutate.py (soak.py
through prop_test.py), bench/dos-capacity.py and bench/chk-capacity.py.
bench/testpath.py and tests/prop/testpath.py are links to this file, so
that those folders' scripts find it as their own.
"""

import os
import sys

TESTS = os.path.dirname(os.path.realpath(__file__))
FOLDERS = [TESTS] + [os.path.join(TESTS, sub) for sub in
                     ('host', 'dosbox', 'freedos', 'dosx', 'win', 'prop', 'pkg')]

if __name__ == '__main__':
    print(os.pathsep.join(FOLDERS))
else:
    sys.path[1:1] = [f for f in FOLDERS if f not in sys.path]
