// The registry's store in extended memory: entries and directory strings
// in one block from the XMS driver, one after another; a reference is the
// place of one plus 1. The chain heads of the entries, by a hash of the
// whole key, fill the conventional block, so that chains stay short at
// hundreds of thousands of files; those of the strings stay near. The
// block is given back on every way out (atexit), and any error of the
// driver ends the run at once: a listing from a store half read would be
// wrong.
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kesp.h"
#include "registry.h"
#include "xmsstore.h"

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
    NEARHEADS = 64,   // when there is no conventional block to hold them
    NDIRHEADS = 256,
};
static_assert(sizeof(XEntry) % 2 == 0 && sizeof(XDir) % 2 == 0, "moves are of even lengths");
static_assert(NAMECAP - 1 <= sizeof(XEntry::name), "an 8.3 name fits");

uint16_t handle;
uint32_t top, limit;   // first free byte of the block, its size
uint32_t headsat;      // linear address of the heads, or 0 for the near ones
uint32_t nheads;
uint32_t nearheads[NEARHEADS];
uint32_t dirheads[NDIRHEADS];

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

void keyof(const SearchRec *rec, XEntry &e)
{
    memset(&e, 0, sizeof e);
    e.time = rec->time;
    e.date = rec->date;
    e.size = rec->size;
    for (unsigned i = 0; i < sizeof e.name && rec->name[i]; i++)
        e.name[i] = rec->name[i];
}

// FNV-1a over the key: files of one name spread over the chains.
uint32_t hashof(const XEntry &e)
{
    const unsigned char *p = (const unsigned char *)&e + KEYAT;
    uint32_t h = 2166136261u;
    for (unsigned i = 0; i < KEYLEN; i++)
        h = (h ^ p[i]) * 16777619u;
    return (h ^ (h >> 16)) & (nheads - 1);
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
    // As many heads as fit the conventional block, a power of two.
    if (size >= 4 * 1024) {
        headsat = base;
        nheads = 1024;
        while (nheads * 2 * 4 <= size && nheads < (1u << 18))
            nheads *= 2;
        for (uint32_t h = 0; h < nheads; h++)
            sethead(h, 0);
    } else {
        nheads = NEARHEADS;
    }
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

dref xdirfind(const char *text)
{
    size_t len = strlen(text);
    static char buf[DIRCAP + 1];
    for (dref d = dirheads[namehash(text, NDIRHEADS)]; d;) {
        XDir h;
        get(d - 1, &h, sizeof h);
        if (h.len == len) {
            get(d - 1 + sizeof h, buf, (unsigned)(len + 2) & ~1u);
            if (memcmp(buf, text, len) == 0)
                return d;
        }
        d = h.next;
    }
    return 0;
}

dref xdiradd(const char *text)
{
    size_t len = strlen(text); // under DIRCAP
    unsigned textlen = (unsigned)(len + 2) & ~1u; // the NUL, and even
    dref d = take(sizeof(XDir) + textlen);
    if (!d)
        return 0;
    unsigned b = namehash(text, NDIRHEADS);
    XDir h = {dirheads[b], (uint16_t)len};
    put(d - 1, &h, sizeof h);
    static char buf[DIRCAP + 1];
    memcpy(buf, text, len + 1);
    put(d - 1 + sizeof h, buf, textlen);
    dirheads[b] = d;
    return d;
}

const char *xdirtext(dref d)
{
    static char buf[DIRCAP + 1];
    static dref shown;
    if (shown != d) {
        XDir h;
        get(d - 1, &h, sizeof h);
        get(d - 1 + sizeof h, buf, (unsigned)(h.len + 2) & ~1u);
        buf[h.len] = '\0';
        shown = d;
    }
    return buf;
}
