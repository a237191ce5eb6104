// The groups one after another, for DOS and the sim, with no progress line.
#include "chk/chk.h"

void forgroups(uint32_t nlines, uint64_t bytes, unsigned later)
{
    (void)bytes;
    (void)later;
    for (uint32_t i = 0; i < nlines; i++) {
        Line l;
        lineget(i, l);
        if (l.kind == LN_FIRST && l.next >= 0)
            cmpgroup((int32_t)i);
    }
}

void progress(uint64_t bytes, unsigned files)
{
    (void)bytes;
    (void)files;
}
