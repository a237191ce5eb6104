// kesp's setting-up on POSIX: the terminal, the progress line, standard
// error, the breaks and standard output.
#include "dos/dos.h"
#include "dos/common/lineout.h"
#include "dos/posix/init.h"

void dosinit()
{
    keyinit();
    proginit();
    errinit();
    siginit();
    outinit();
}
