// The setting-up of kespchk and kesprun on POSIX, which read a script and
// open files by path: the breaks and standard output.
#include <stdio.h>
#include <unistd.h>

#include "chk/chk.h"
#include "dos/common/lineout.h"
#include "dos/posix/init.h"

void dosinit()
{
    siginit();
    if (!outstream()) { // the script could be cut anywhere: do not start
        fprintf(stderr, "%sCan't write the script.\n", msgprefix);
        _exit(2);
    }
}
