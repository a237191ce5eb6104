// The duplicate registry: every distinct file met, and the directory each
// was met in, kept once per directory.
#ifndef KESP_REGISTRY_H
#define KESP_REGISTRY_H

#include <stdint.h>

#include "dos/dos.h"

// Result of regfile.
enum { REG_NEW = 0, REG_COPY = -1, REG_SEEN = 1 };

// h = h * 13 + 17 + c over the name's bytes taken as signed, 16 bits.
inline unsigned namehash(const char *name, unsigned n)
{
    uint16_t h = 0;
    for (const signed char *p = (const signed char *)name; *p; p++)
        h = (uint16_t)(h * 13 + 17 + *p);
    return h & (n - 1);
}

// The file scan has moved on to another directory.
void regscan();

// REG_NEW when the file is now registered, REG_COPY when it is a later copy
// of a registered file (whose "rem del " line is then out), REG_SEEN when
// it is a file met before in this same directory.
int regfile(const SearchRec *rec);

// The current directory's string, as the registry holds it.
const char *regdir();

#endif
