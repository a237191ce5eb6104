// The setting-up of kespchk and kesprun on POSIX, which read a script and
// open files by path: the breaks and standard output.
#include "dos/dos.h"
#include "dos/common/lineout.h"
#include "dos/posix/init.h"

void dosinit()
{
    siginit();
    outinit();
}
