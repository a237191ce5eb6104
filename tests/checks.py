"""The tally of checks the script-style tests share (DOSBox, Windows,
releases): checks counted as they are made, each failure printed with its
detail (each success too when verbose), then 'N passed, N failed'."""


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
