// kespchk's files by path over INT 21h: the script, each file it names
// and what they are. KESP.COM reads no file and is built without these.
#include "dos/dos.h"
#include "dos/int21/call.h"
#include "dos/int21/isdir.h"

// The true name (60h) resolves SUBST, JOIN, ".", "..", '/' and case; a
// hash of it stands for the file or the folder.
static int trueid(const char *path, fileid *id)
{
    static char truename[128];
    unsigned ax = 0x6000;
    bool cf;
    asm volatile("clc\n\tint $0x21"
                 : "=@ccc"(cf), "+a"(ax)
                 : "S"(path), "D"(truename)
                 : "memory");
    if (cf)
        return -1;
    uint32_t h = 2166136261u; // FNV-1a
    for (const char *p = truename; *p; p++)
        h = (h ^ (unsigned char)*p) * 16777619u;
    *id = h;
    return 0;
}

int filefind(const char *path, SearchRec *rec, fileid *id)
{
    // Hidden and system files too, for the record to say what they are.
    if (dtaset(rec) || dtafirst(path, ATTR_HIDDEN | ATTR_SYSTEM))
        return -1;
    return trueid(path, id);
}

int folderid(const char *path, fileid *id)
{
    return namesdir(path) ? trueid(path, id) : -1;
}

static unsigned lasterr; // DOS's error code of the last failed open or read

int filewhy()
{
    return lasterr == 2 || lasterr == 3 ? FW_NOFILE : lasterr == 5 ? FW_DENIED : FW_OTHER;
}

int fileopen(const char *path)
{
    unsigned ax = 0x3D00; // read only
    bool cf = int21cf(ax, path);
    if (cf)
        lasterr = ax & 0xFFFF;
    return cf ? -1 : (int)(ax & 0xFFFF);
}

int scriptopen(const char *path, int *why)
{
    if (path[0] == '-' && !path[1])
        return 0; // standard input, a file or the pipe COMMAND.COM makes
    unsigned ax = 0x3D00;
    if (!int21cf(ax, path))
        return (int)(ax & 0xFFFF);
    ax &= 0xFFFF;
    *why = namesdir(path)                ? FW_ISDIR
           : ax == 2 || ax == 3 ? FW_NOFILE
           : ax == 5            ? FW_DENIED
                                : FW_OTHER;
    return -1;
}

int stdinterm()
{
    unsigned ax = 0x4400, dx = 0;
    bool cf;
    asm volatile("clc\n\tint $0x21" : "=@ccc"(cf), "+a"(ax), "=d"(dx) : "b"(0) : "memory");
    return !cf && (dx & 0x81) == 0x81; // a device, and the console's input
}

long fileread(int handle, void *buf, unsigned n)
{
    unsigned ax = 0x3F00;
    bool cf = int21cf(ax, handle, n, buf);
    if (cf)
        lasterr = ax & 0xFFFF;
    return cf ? -1 : (long)(ax & 0xFFFF);
}

int fileseek(int handle, uint32_t at)
{
    unsigned ax = 0x4200, cx = at >> 16;
    return int21cf(ax, handle, cx, at & 0xFFFF) ? -1 : 0;
}

void fileclose(int handle)
{
    unsigned ax = 0x3E00;
    int21b(ax, handle);
}

int isconsole(int handle)
{
    unsigned ax = 0x4400, dx = 0;
    bool cf;
    asm volatile("clc\n\tint $0x21" : "=@ccc"(cf), "+a"(ax), "=d"(dx) : "b"(handle) : "memory");
    return !cf && (dx & 0x82) == 0x82; // a device, and the console's output
}

unsigned long clockcs()
{
    unsigned ax = 0x2C00, cx = 0, dx = 0;
    asm volatile("int $0x21" : "+a"(ax), "=c"(cx), "=d"(dx) : : "cc");
    return (((cx >> 8 & 0xFF) * 60ul + (cx & 0xFF)) * 60ul + (dx >> 8 & 0xFF)) * 100ul + (dx & 0xFF);
}
