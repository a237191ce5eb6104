// Directory searches over INT 21h (1Ah, 4Eh, 4Fh), for the real-mode
// program. Every call that reports an error clears the carry first
// (call.h). DS = ES = SS throughout.
#include "dos/dos.h"

#include "chars.h"
#include "dos/int21/call.h"

static SearchRec *dta; // the record the searches fill

int dtaset(SearchRec *rec)
{
    unsigned ax = 0x1A00;
    bool cf = int21cf(ax, rec);
    dta = rec;
    return cf ? -1 : 0;
}

static bool findnext()
{
    unsigned ax = 0x4F00;
    return int21cf(ax);
}

// An entry whose name COMMAND.COM would split is a system entry, passed
// over by a search that does not ask for those. DOS keeps the search's
// attribute mask at offset 0Ch of its record (MS-DOS, FreeDOS, DOSBox).
static int found(bool cf)
{
    while (!cf && splitname(dta->name)) {
        dta->attr |= ATTR_SYSTEM;
        if (dta->reserved[12] & ATTR_SYSTEM)
            break;
        cf = findnext();
    }
    return cf ? -1 : 0;
}

int dtafirst(const char *pattern, uint8_t attr)
{
    unsigned ax = 0x4E00, cx = attr;
    return found(int21cf(ax, cx, pattern));
}

int dtanext()
{
    return found(findnext());
}
