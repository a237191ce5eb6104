// kespchk's store on the host: the script's text and its line records on
// the heap.
#include <stdlib.h>
#include <string.h>

#include "chk/chk.h"

namespace {

char *text;
uint32_t cap;
Line *lines;

} // namespace

bool textroom(uint32_t len)
{
    // At least one byte is asked for, since malloc(0) may return null, which would read as out of
    // memory.
    text = (char *)malloc(len ? len : 1);
    cap = len;
    return text != nullptr;
}

bool textmore(uint32_t len)
{
    if (len <= cap)
        return true;
    // Doubles to keep reallocations few: cap 8192 asked for 12288 becomes 16384. Halving an odd
    // len rounds down, so cap 2 and len 5 give 4, and len is used instead.
    uint32_t want = cap < len / 2 ? len : (cap > 0xFFFFFFFFu / 2 ? 0xFFFFFFFFu : 2 * cap);
    char *more = (char *)realloc(text, want < len ? len : want);
    if (!more)
        return false;
    text = more;
    cap = want < len ? len : want;
    return true;
}

// Nothing to settle here: the records have their own array and don't start where the text ends.
void textend(uint32_t)
{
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
    // Called once the lines are counted, as the array never grows.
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
