// kespchk's store on DOS and in the sim: the block of far memory DOS
// gives, the script's text from its bottom and the line records after it.
#include "chk/chk.h"

namespace {

uint32_t base;  // linear address of the block
uint32_t size;  // its bytes
uint32_t lines; // where the records begin

} // namespace

bool textroom(uint32_t len)
{
    uint16_t paras = 0;
    uint16_t seg = fargrab(&paras);
    if (!seg)
        return false;
    base = (uint32_t)seg << 4;
    size = (uint32_t)paras << 4;
    lines = base + len;
    return len <= size;
}

bool textmore(uint32_t len)
{
    return len <= size;
}

void textend(uint32_t len)
{
    lines = base + len;
}

void textput(uint32_t at, const char *src, unsigned n)
{
    if (n)
        farput(base + at, src, n);
}

void textget(uint32_t at, char *dst, unsigned n)
{
    if (n)
        farget(base + at, dst, n);
}

bool lineroom(uint32_t n)
{
    return n <= (base + size - lines) / sizeof(Line);
}

void lineget(uint32_t i, Line &l)
{
    farget(lines + i * sizeof(Line), &l, sizeof l);
}

void lineput(uint32_t i, const Line &l)
{
    farput(lines + i * sizeof(Line), &l, sizeof l);
}
