// Drives and directories over INT 21h: the current drive (19h, 0Eh) and
// a drive's current directory (47h, 3Bh).
#include "dos/dos.h"
#include "dos/int21/call.h"

int curdrive()
{
    unsigned ax = 0x1900;
    int21(ax);
    return ax & 0xFF;
}

void seldrive(int drive)
{
    unsigned ax = 0x0E00;
    int21(ax, drive & 0xFF);
}

void getdir(char *buf)
{
    unsigned ax = 0x4700;
    bool cf;
    asm volatile("clc\n\tint $0x21"
                 : "=@ccc"(cf), "+a"(ax)
                 : "d"(0), "S"(buf)
                 : "memory");
    if (cf)
        buf[0] = '\0';
}

int setdir(const char *path)
{
    unsigned ax = 0x3B00;
    return int21cf(ax, path) ? -1 : 0;
}
