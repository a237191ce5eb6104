// The duplicate registry: every distinct file met, chained in 1024 buckets
// by the hash of its name.
#ifndef KESP_REGISTRY_H
#define KESP_REGISTRY_H

#include <stdint.h>

#include "dos.h"

struct FileEntry {
    FileEntry *next;    // next entry of the bucket (of the copy list, for a copy)
    char *dir;          // where the file was met
    uint8_t reported;   // its "rem del " line has been written
    SearchRec found;    // name, size, date and time
    FileEntry *copies;  // where its later copies were met
};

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

FileEntry *newentry();
int regfile(const SearchRec *rec);

#endif
