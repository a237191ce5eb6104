"""The tally of checks the script-style tests share (DOSBox, Windows,
releases): checks counted as they are made, each failure printed with its
detail (each success too when verbose), then 'N passed, N failed'; and
host folders laid out and read back for the tests that mount them."""

import os


class Tally:
    def __init__(self, verbose=False):
        self.verbose = verbose
        self.passed = self.failed = 0

    def check(self, ok, what, detail=''):
        if ok:
            self.passed += 1
            if self.verbose:
                print('ok   %s' % what, flush=True)
        else:
            self.failed += 1
            print('FAIL %s%s' % (what, '\n  ' + str(detail).replace('\n', '\n  ')
                                 if detail else ''), flush=True)
        return ok

    def finish(self):
        print('%d passed, %d failed' % (self.passed, self.failed))
        return 1 if self.failed else 0


def lay(top, files, when=800000000):
    """Files {DIR\\NAME: bytes} under the host folder top, all of one time."""
    for path, data in files.items():
        full = os.path.join(top, *path.split('\\'))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'wb') as f:
            f.write(data)
        os.utime(full, (when, when))


def files_in(top):
    """{DIR\\NAME: bytes} of every file under the host folder top."""
    found = {}
    for root, _, names in os.walk(top):
        for n in names:
            full = os.path.join(root, n)
            with open(full, 'rb') as f:
                found[os.path.relpath(full, top).replace(os.sep, '\\')] = f.read()
    return found
