// The host's breaks: SIGINT, SIGTERM and SIGHUP end the run by the same
// signal, so that a shell sees it, with the terminal as it was. Standard
// output holds whole lines only, unless some are being written right now:
// then the end comes once they are out (a second signal ends it at once).
#include <signal.h>
#include <string.h>

#include "dos/dos.h"
#include "dos/posix/attr.h"
#include "dos/posix/init.h"
#include "dos/common/lineout.h"

void (*sigrestore)();

namespace {

void onsignal(int sig)
{
    if (sigrestore)
        sigrestore();
    if (outwriting && !outsig) {
        outsig = sig;
        return;
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

} // namespace

// Caught from the start, whatever standard input is; a signal the caller
// ignores (as under nohup) stays ignored.
void siginit()
{
    const int sigs[] = {SIGINT, SIGTERM, SIGHUP};
    for (int sig : sigs) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = onsignal;
        sigemptyset(&sa.sa_mask);
        for (int other : sigs)
            sigaddset(&sa.sa_mask, other);
        sigaction(sig, &sa, nullptr);
    }
}

// The layer ends the run by a signal itself: the working directory is the
// process's own and needs no return, and a handler may run at any
// instruction, where the program's own could not.
void setbreak(void (*handler)())
{
    (void)handler;
}
