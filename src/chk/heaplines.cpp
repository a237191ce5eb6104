// kespchk's store on POSIX and Windows: the script's text, its line records and the
// chain heads on the heap.
#include <stdlib.h>
#include <string.h>

#include "chk/chk.h"

namespace {

char *text;
uint32_t cap;
Line *lines;
int32_t *heads;
unsigned nheads;

} // namespace

bool textroom(uint32_t len, int, bool)
{
    // An empty text still asks for one byte, since malloc(0) may return null and that would read
    // as a failure.
    text = (char *)malloc(len ? len : 1);
    cap = len;
    return text != nullptr;
}

bool textmore(uint32_t len)
{
    if (len <= cap)
        return true;
    // Doubles the room, or takes len when that is more: from 100 bytes, 150 gives 200 and 300
    // gives 300. Doubling stops at the 32-bit limit.
    uint32_t want = cap < len / 2 ? len : (cap > 0xFFFFFFFFu / 2 ? 0xFFFFFFFFu : 2 * cap);
    char *more = (char *)realloc(text, want < len ? len : want);
    if (!more)
        return false;
    text = more;
    cap = want < len ? len : want;
    return true;
}

void textend(uint32_t)
{
}

bool textagain()
{
    return false; // the text is read once, whole
}

void textput(uint32_t at, const char *src, unsigned n)
{
    memcpy(text + at, src, n);
}

void textget(uint32_t at, char *dst, unsigned n)
{
    memcpy(dst, text + at, n);
}

bool lineroom(uint32_t n)
{
    lines = (Line *)calloc(n ? n : 1, sizeof(Line));
    return lines != nullptr;
}

void lineget(uint32_t i, Line &l)
{
    l = lines[i];
}

void lineput(uint32_t i, const Line &l)
{
    lines[i] = l;
}

unsigned headsopen()
{
    unsigned size = 1024;
    // Stays a power of two, as callers mask a hash with size - 1: 5000 lines get 8192 heads.
    while (size < nlines && size < (1u << 20))
        size <<= 1;
    if (size != nheads) {
        free(heads);
        heads = (int32_t *)malloc(size * sizeof(int32_t));
        if (!heads)
            nomem();
        nheads = size;
    }
    // A table used again still holds the last pass's chains.
    for (unsigned i = 0; i < size; i++)
        heads[i] = -1;
    return size;
}

int32_t headget(unsigned b)
{
    return heads[b];
}

void headset(unsigned b, int32_t v)
{
    heads[b] = v;
}
