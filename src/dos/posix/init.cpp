// kesp's setting-up on POSIX: the walk's closing line, the terminal, the
// progress line, standard error, the breaks and standard output.
#include "dos/dos.h"
#include "dos/common/lineout.h"
#include "dos/posix/init.h"
#include "dos/posix/shut.h"

void dosinit()
{
    shutinit();
    keyinit();
    proginit();
    errinit();
    siginit();
    outinit();
}
