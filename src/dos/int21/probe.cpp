// kespchk's folder probe over INT 21h: its file made new, looked for
// through another folder's path and removed. Only KESPCHK.COM has these.
#include "dos/dos.h"

// 5Bh: a new file, never over one there (DOS refuses with 50h).
int filemake(const char *path)
{
    unsigned ax = 0x5B00, cx = 0;
    bool cf;
    asm volatile("clc\n\tint $0x21" : "=@ccc"(cf), "+a"(ax), "+c"(cx) : "d"(path) : "memory");
    if (!cf)
        return (int)(ax & 0xFFFF);
    return (ax & 0xFFFF) == 0x50 ? -2 : -1;
}

// 3Dh: an open finds the name where a search would not, DOSBox caching a
// directory's entries for each drive that lists it.
int fileseen(const char *path)
{
    unsigned ax = 0x3D00;
    bool cf;
    asm volatile("clc\n\tint $0x21" : "=@ccc"(cf), "+a"(ax) : "d"(path) : "memory");
    if (cf)
        return (ax & 0xFFFF) == 2 ? 0 : -1;
    unsigned bx = ax & 0xFFFF;
    ax = 0x3E00;
    asm volatile("int $0x21" : "+a"(ax) : "b"(bx) : "cc", "memory");
    return 1;
}

// 3Eh, then 41h.
void filedrop(int handle, const char *path)
{
    unsigned ax = 0x3E00;
    asm volatile("int $0x21" : "+a"(ax) : "b"(handle) : "cc", "memory");
    ax = 0x4100;
    asm volatile("int $0x21" : "+a"(ax) : "d"(path) : "cc", "memory");
}
