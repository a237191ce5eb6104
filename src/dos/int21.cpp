// The DOS services over INT 21h, for the real-mode program. Every call
// clears the carry first, since DOS leaves the flag as it found it for the
// functions that report no error. DS = ES = SS throughout.
#include "dos.h"

int dtaset(SearchRec *rec)
{
    unsigned ax = 0x1A00;
    bool cf;
    asm volatile("clc\n\tint $0x21" : "=@ccc"(cf), "+a"(ax) : "d"(rec) : "memory");
    return cf ? -1 : 0;
}

int dtafirst(const char *pattern, uint8_t attr)
{
    unsigned ax = 0x4E00, cx = attr;
    bool cf;
    asm volatile("clc\n\tint $0x21"
                 : "=@ccc"(cf), "+a"(ax), "+c"(cx)
                 : "d"(pattern)
                 : "memory");
    return cf ? -1 : 0;
}

int dtanext()
{
    unsigned ax = 0x4F00;
    bool cf;
    asm volatile("clc\n\tint $0x21" : "=@ccc"(cf), "+a"(ax) : : "memory");
    return cf ? -1 : 0;
}

int curdrive()
{
    unsigned ax = 0x1900;
    asm volatile("int $0x21" : "+a"(ax) : : "cc");
    return ax & 0xFF;
}

void seldrive(int drive)
{
    unsigned ax = 0x0E00;
    asm volatile("int $0x21" : "+a"(ax) : "d"(drive & 0xFF) : "cc");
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
    bool cf;
    asm volatile("clc\n\tint $0x21" : "=@ccc"(cf), "+a"(ax) : "d"(path) : "memory");
    return cf ? -1 : 0;
}

int keypoll()
{
    unsigned ax = 0x0600;
    bool zf;
    asm volatile("int $0x21" : "=@ccz"(zf), "+a"(ax) : "d"(0xFF) : "memory");
    return zf ? 0 : 1;
}

int keyread()
{
    unsigned ax = 0x0C08;
    asm volatile("int $0x21" : "+a"(ax) : : "cc", "memory");
    return ax & 0xFF;
}
