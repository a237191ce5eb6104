// kesp's setting-up on Windows: standard output's end and the progress line.
#include "dos/dos.h"
#include "dos/win/win.h"

void dosinit()
{
    outinit();
    proginit();
}
