// The groups one after another, for DOS and the sim, with no progress line.
#include "chk/chk.h"

void forgroups(const int32_t *firsts, uint32_t n, uint64_t bytes)
{
    (void)bytes;
    for (uint32_t i = 0; i < n; i++)
        cmpgroup(firsts[i]);
}

void progress(uint64_t bytes, unsigned files)
{
    (void)bytes;
    (void)files;
}
