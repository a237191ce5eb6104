// kespchk's folder probe over INT 21h: its file made new, looked for
// through another folder's path and removed. Only KESPCHK.COM has these.
#include "dos/dos.h"
#include "dos/int21/call.h"

// 5Bh: a new file, never over one there (DOS refuses with 50h).
int filemake(const char *path)
{
    unsigned ax = 0x5B00, cx = 0;
    if (!int21cf(ax, cx, path))
        return (int)(ax & 0xFFFF);
    return (ax & 0xFFFF) == 0x50 ? -2 : -1;
}

// 3Dh: an open finds the name where a search would not, DOSBox caching a
// directory's entries for each drive that lists it.
int fileseen(const char *path)
{
    unsigned ax = 0x3D00;
    if (int21cf(ax, path))
        return (ax & 0xFFFF) == 2 ? 0 : -1;
    unsigned bx = ax & 0xFFFF;
    ax = 0x3E00;
    int21b(ax, bx);
    return 1;
}

// 3Eh, then 41h.
void filedrop(int handle, const char *path)
{
    unsigned ax = 0x3E00;
    int21b(ax, handle);
    ax = 0x4100;
    int21(ax, path);
}
