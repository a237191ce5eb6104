// kespchk's setting-up on Windows: standard output's end.
#include "dos/dos.h"
#include "dos/win/win.h"

void dosinit()
{
    outinit();
}
