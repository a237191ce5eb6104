// The registry's store in extended memory: entries and directory strings
// in one block from the XMS driver, one after another; a reference is the
// place of one plus 1. The chain heads of the entries, by a hash of the
// whole key, fill the conventional block, so that chains stay short at
// hundreds of thousands of files, after those of the strings. Near memory
// holds only the few heads used when there is no conventional block: every
// near byte is one the conventional store (store/far.cpp) cannot have. The
// block is given back on every way out (atexit), and any error of the
// driver ends the run at once: a listing from a store half read would be
// wrong.
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kesp.h"
#include "registry.h"
#include "store/xms.h"

namespace {

#pragma pack(push, 1)
struct XEntry {
    uint32_t next; // next entry of the chain, 0 at its end
    uint32_t dir;  // where the file was met
    uint16_t time; // from here on to the name's end, what matching compares
    uint16_t date;
    dossize size;
    char name[12];    // NUL-padded; no NUL when it is 12 bytes long
    uint8_t reported; // its "rem del " line has been written
    uint8_t pad;      // moves are of even lengths
};
struct XDir {
    uint32_t next;
    uint16_t len; // without the NUL that follows
};
#pragma pack(pop)

enum : unsigned {
    KEYAT = offsetof(XEntry, time),
    KEYLEN = offsetof(XEntry, reported) - KEYAT,
    NEARHEADS = 16, // entries' and strings' each, without a conventional block
    NDIRHEADS = 256,
};
static_assert(sizeof(XEntry) % 2 == 0 && sizeof(XDir) % 2 == 0, "moves are of even lengths");
static_assert(NAMECAP - 1 <= sizeof(XEntry::name), "an 8.3 name fits");

uint16_t handle;
uint32_t top, limit;   // first free byte of the block, its size
uint32_t headsat;      // linear address of the strings' heads, then the entries', or 0
uint32_t nheads, ndirheads;
uint32_t nearheads[2 * NEARHEADS];
char text[DIRCAP + 1]; // a string read or written, and what dirtext returns
dref shown;            // the string text holds, if any

// The entry entfind read last, which entdir and entreport ask about next.
XEntry cached;
eref cachedref;

void release()
{
    if (handle)
        xmsfree(handle);
    handle = 0;
}

[[noreturn]] void broken()
{
    release();
    fputs("Memory allocation error.\n", stderr);
    quit(1);
}

void get(uint32_t at, void *dst, unsigned n)
{
    if (!xmsget(handle, at, dst, n))
        broken();
}

void put(uint32_t at, const void *src, unsigned n)
{
    if (!xmsput(handle, at, src, n))
        broken();
}

// Head h: the strings' first, then the entries'.
uint32_t head(uint32_t h)
{
    if (!headsat)
        return nearheads[h];
    uint32_t e;
    farget(headsat + h * 4, &e, sizeof e);
    return e;
}

void sethead(uint32_t h, uint32_t e)
{
    if (!headsat)
        nearheads[h] = e;
    else
        farput(headsat + h * 4, &e, sizeof e);
}

// FNV-1a over the key: files of one name spread over the chains.
uint32_t hashof(const XEntry &e)
{
    const unsigned char *p = (const unsigned char *)&e + KEYAT;
    uint32_t h = 2166136261u;
    for (unsigned i = 0; i < KEYLEN; i++)
        h = (h ^ p[i]) * 16777619u;
    return ndirheads + ((h ^ (h >> 16)) & (nheads - 1));
}

// Room for n more bytes (n even).
uint32_t take(uint32_t n)
{
    if (limit - top < n)
        return 0;
    uint32_t at = top;
    top += n;
    return at + 1;
}

void readentry(eref e)
{
    if (cachedref != e) {
        get(e - 1, &cached, sizeof cached);
        cachedref = e;
    }
}

} // namespace

bool xmsopen(uint32_t base, uint32_t size)
{
    if (!xmsinit())
        return false;
    uint32_t kib = xmslargest();
    if (kib < 64) // too little to be worth it
        return false;
    if (kib > 0x3FFFFF) // places count in 32 bits
        kib = 0x3FFFFF;
    handle = xmsalloc(kib);
    if (!handle)
        return false;
    if (atexit(release) != 0) { // a block nothing would give back
        release();
        return false;
    }
    limit = kib * 1024;
    // The strings' heads, then as many of the entries' as fit the
    // conventional block, a power of two.
    if (size >= 4 * 1024 + NDIRHEADS * 4) {
        headsat = base;
        ndirheads = NDIRHEADS;
        nheads = 1024;
        while ((NDIRHEADS + nheads * 2) * 4 <= size && nheads < (1u << 18))
            nheads *= 2;
    } else {
        ndirheads = nheads = NEARHEADS;
    }
    for (uint32_t h = 0; h < ndirheads + nheads; h++)
        sethead(h, 0);
    return true;
}

eref xentfind(const SearchRec *rec)
{
    XEntry key;
    keyof(rec, key);
    for (eref e = head(hashof(key)); e; e = cached.next) {
        readentry(e);
        if (memcmp((const char *)&cached + KEYAT, (const char *)&key + KEYAT, KEYLEN) == 0)
            return e;
    }
    return 0;
}

eref xentadd(const SearchRec *rec, dref dir)
{
    eref e = take(sizeof(XEntry));
    if (!e)
        return 0;
    XEntry x;
    keyof(rec, x);
    uint32_t h = hashof(x);
    x.dir = dir;
    x.next = head(h); // new entries go to the chain's head
    put(e - 1, &x, sizeof x);
    sethead(h, e);
    cached = x;
    cachedref = e;
    return e;
}

dref xentdir(eref e)
{
    readentry(e);
    return cached.dir;
}

bool xentreport(eref e)
{
    readentry(e);
    if (cached.reported)
        return false;
    cached.reported = 1;
    put(e - 1 + offsetof(XEntry, reported), &cached.reported, 2);
    return true;
}

dref xdirfind(const char *dir)
{
    size_t len = strlen(dir);
    for (dref d = head(namehash(dir, ndirheads)); d;) {
        XDir h;
        get(d - 1, &h, sizeof h);
        if (h.len == len) {
            get(d - 1 + sizeof h, text, (unsigned)(len + 2) & ~1u);
            shown = d;
            if (memcmp(text, dir, len) == 0)
                return d;
        }
        d = h.next;
    }
    return 0;
}

dref xdiradd(const char *dir)
{
    size_t len = strlen(dir); // under DIRCAP
    unsigned textlen = (unsigned)(len + 2) & ~1u; // the NUL, and even
    dref d = take(sizeof(XDir) + textlen);
    if (!d)
        return 0;
    unsigned b = namehash(dir, ndirheads);
    XDir h = {head(b), (uint16_t)len};
    put(d - 1, &h, sizeof h);
    memcpy(text, dir, len + 1);
    text[len + 1] = '\0';
    put(d - 1 + sizeof h, text, textlen);
    shown = d;
    sethead(b, d);
    return d;
}

const char *xdirtext(dref d)
{
    if (shown != d) {
        XDir h;
        get(d - 1, &h, sizeof h);
        get(d - 1 + sizeof h, text, (unsigned)(h.len + 2) & ~1u);
        text[h.len] = '\0';
        shown = d;
    }
    return text;
}
