// kespchk's store on DOS and in the sim. A script file's text stays in the
// file and is read again through a window of it; only a text that cannot
// be read again (standard input, a device) fills the bottom of the far
// memory block DOS gives. The records, 22 bytes a line, follow it there, or
// go to one block of extended memory where an XMS driver gives one; a
// line's offset is kept as its group's (of GROUP lines, in the far block)
// and its own from there. The chain heads take the rest of the far block.
// The XMS block is given back on every way out (atexit), and an error of
// the driver ends the run: records half read would check nothing.
#include <stdlib.h>
#include <string.h>

#include "chk/chk.h"

namespace {

#pragma pack(push, 1)
struct Rec {
    uint16_t delta; // the line's offset from its group's
    uint8_t kindalso; // the kind in the low 3 bits, the LA_ marks above
    uint8_t flags;
    dossize size;
    uint16_t date, time;
    fileid id;
    uint8_t next[3]; // line numbers in 24 bits, all ones for -1
    uint8_t chain[3];
};
#pragma pack(pop)

static_assert(LN_USER < 8 && LA_TURNED < 32, "a kind and its marks share a byte");
enum : unsigned { GROUP = 128, NEARHEADS = 256, WINDOW = 2048, MAXHEADS = 1u << 17 };
static_assert(sizeof(Rec) == 22, "a record is 22 bytes, an even count for XMS moves");
enum : uint32_t { NOLINE = 0xFFFFFF }; // -1, and more lines than a record can name
static_assert(GROUP * (LINECAP + 1) <= 0xFFFF, "an offset in a group fits 16 bits");

uint32_t base, size;  // the far block
uint32_t textlen;     // bytes of text at its bottom
int fh = -1;          // the script, when its text is read from it
uint32_t groupsat;    // linear address of the groups' offsets
uint32_t recsat;      // of the records, when they are in the far block
uint32_t headsfrom;   // the room left after them, for the chain heads
uint32_t headsat;     // the chain heads, when they are there, or 0
uint16_t xh;          // the records' XMS block, or 0
unsigned nheads;
int32_t nearheads[NEARHEADS]; // when the far block has no room for as many
char window[WINDOW];
uint32_t winat, winlen;
uint32_t lastgroup = 0xFFFFFFFFu, lastoff;

void release()
{
    if (xh)
        xmsfree(xh);
    xh = 0;
}

[[noreturn]] void broken()
{
    release();
    nomem();
}

// n bytes at offset at of the script's file; false at a short read.
bool fileat(uint32_t at, char *dst, unsigned n, unsigned &got)
{
    got = 0;
    if (fileseek(fh, at))
        fail("can't read the script: a read failed.");
    while (got < n) {
        long r = fileread(fh, dst + got, n - got);
        if (r < 0)
            fail("can't read the script: a read failed.");
        if (r == 0)
            break;
        got += (unsigned)r;
    }
    return got == n;
}

void put24(uint8_t *p, int32_t v)
{
    uint32_t u = v < 0 ? NOLINE : (uint32_t)v;
    p[0] = (uint8_t)u;
    p[1] = (uint8_t)(u >> 8);
    p[2] = (uint8_t)(u >> 16);
}

int32_t get24(const uint8_t *p)
{
    uint32_t u = p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
    return u == NOLINE ? -1 : (int32_t)u;
}

uint32_t groupof(uint32_t g)
{
    if (g != lastgroup) {
        farget(groupsat + g * 4, &lastoff, 4);
        lastgroup = g;
    }
    return lastoff;
}

} // namespace

bool textroom(uint32_t len, int h, bool again)
{
    uint16_t paras = 0;
    uint16_t seg = fargrab(&paras);
    if (!seg)
        return false;
    base = (uint32_t)seg << 4;
    size = (uint32_t)paras << 4;
    fh = again && fileseek(h, 0) == 0 ? h : -1;
    textlen = fh >= 0 ? 0 : len;
    return textlen <= size;
}

bool textmore(uint32_t len)
{
    return fh >= 0 || len <= size;
}

void textend(uint32_t len)
{
    if (fh < 0)
        textlen = len;
}

bool textagain()
{
    return fh >= 0;
}

void textput(uint32_t at, const char *src, unsigned n)
{
    if (n && fh < 0)
        farput(base + at, src, n);
}

void textget(uint32_t at, char *dst, unsigned n)
{
    if (!n)
        return;
    if (fh < 0) {
        farget(base + at, dst, n);
        return;
    }
    unsigned got;
    if (n >= WINDOW) {
        if (!fileat(at, dst, n, got))
            fail("the script changed while it was read: check it again.");
        return;
    }
    if (at < winat || at + n > winat + winlen) {
        fileat(at, window, WINDOW, got);
        winat = at;
        winlen = got;
        if (got < n)
            fail("the script changed while it was read: check it again.");
    }
    memcpy(dst, window + (at - winat), n);
}

bool lineroom(uint32_t n)
{
    uint32_t from = base + ((textlen + 1) & ~1u), room = base + size - from;
    uint32_t groups = (n / GROUP + 1) * 4;
    if (n >= NOLINE || groups > room)
        return false;
    groupsat = from;
    headsfrom = from + groups;
    uint32_t recs = n * (uint32_t)sizeof(Rec);
    if (recs <= room - groups) {
        recsat = headsfrom;
        headsfrom += recs;
        return true;
    }
    uint32_t kib = (recs + 1023) / 1024;
    if (!xmsinit() || xmslargest() < kib)
        return false;
    xh = xmsalloc(kib);
    if (!xh)
        return false;
    if (atexit(release) != 0) { // a block nothing would give back
        release();
        return false;
    }
    return true;
}

void lineget(uint32_t i, Line &l)
{
    Rec r;
    if (xh) {
        if (!xmsget(xh, i * (uint32_t)sizeof r, &r, sizeof r))
            broken();
    } else {
        farget(recsat + i * (uint32_t)sizeof r, &r, sizeof r);
    }
    l.at = groupof(i / GROUP) + r.delta;
    l.len = LENUNKNOWN;
    l.path = l.name = 0;
    l.kind = r.kindalso & 7;
    l.also = r.kindalso >> 3;
    l.flags = r.flags;
    l.size = r.size;
    l.date = r.date;
    l.time = r.time;
    l.id = r.id;
    l.next = get24(r.next);
    l.chain = get24(r.chain);
}

void lineput(uint32_t i, const Line &l)
{
    uint32_t g = i / GROUP;
    if (i % GROUP == 0) {
        farput(groupsat + g * 4, &l.at, 4);
        lastgroup = g;
        lastoff = l.at;
    }
    Rec r;
    r.delta = (uint16_t)(l.at - groupof(g));
    r.kindalso = (uint8_t)(l.kind | l.also << 3);
    r.flags = l.flags;
    r.size = l.size;
    r.date = l.date;
    r.time = l.time;
    r.id = l.id;
    put24(r.next, l.next);
    put24(r.chain, l.chain);
    if (xh) {
        if (!xmsput(xh, i * (uint32_t)sizeof r, &r, sizeof r))
            broken();
    } else {
        farput(recsat + i * (uint32_t)sizeof r, &r, sizeof r);
    }
}

unsigned headsopen()
{
    uint32_t room = base + size - headsfrom;
    nheads = NEARHEADS;
    while (nheads < MAXHEADS && nheads < nlines && nheads * 8 <= room)
        nheads *= 2;
    headsat = nheads * 4 <= room ? headsfrom : 0;
    if (!headsat)
        nheads = NEARHEADS;
    static int32_t none[64];
    memset(none, 0xFF, sizeof none); // -1 in every byte
    for (unsigned b = 0; b < nheads; b += 64) {
        if (headsat)
            farput(headsat + b * 4, none, sizeof none);
        else
            memcpy(nearheads + b, none, sizeof none);
    }
    return nheads;
}

int32_t headget(unsigned b)
{
    if (!headsat)
        return nearheads[b];
    int32_t v;
    farget(headsat + b * 4, &v, 4);
    return v;
}

void headset(unsigned b, int32_t v)
{
    if (!headsat)
        nearheads[b] = v;
    else
        farput(headsat + b * 4, &v, 4);
}
