// kespchk's store on the host: the script's text and its line records on
// the heap.
#include <stdlib.h>
#include <string.h>

#include "chk/chk.h"

namespace {

char *text;
Line *lines;

} // namespace

bool textroom(uint32_t len)
{
    text = (char *)malloc(len ? len : 1);
    return text != nullptr;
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
