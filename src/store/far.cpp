// The registry's store on DOS: one block of far memory, taken from DOS at
// the first file. Entries are 24-byte slots from the bottom of the block;
// directory strings are paragraphs from its top, so that a 16-bit number
// names each. Only the chain heads stay near. Where an XMS driver gives a
// block of extended memory, the store is store/xms.cpp's instead, and this
// block holds its chain heads.
#include <stddef.h>
#include <string.h>

#include "registry.h"
#include "store/store.h"
#include "store/xms.h"

typedef uint16_t slot; // a slot number or a paragraph, as the block keeps them

#pragma pack(push, 1)
struct FileEntry {
    slot next;         // next entry of the chain; its top bit: reported
    slot dir;          // where the file was met
    uint16_t time;     // from here on, what matching compares
    uint16_t date;
    dossize size;
    char name[NAMECAP - 1]; // NUL-padded; no NUL when it is 12 bytes long
};
struct DirEntry {
    slot next;   // next string of the chain
    uint8_t len; // without the NUL that follows
};
#pragma pack(pop)

enum : unsigned {
    KEYAT = offsetof(FileEntry, time),
    KEYLEN = sizeof(FileEntry) - KEYAT,
    NBUCKETS = 1024,
    NDIRBUCKETS = 64,
    // A slot number fits in 15 bits (conventional memory holds under
    // 27,000 slots), so the top bit of next marks the entry reported.
    REPORTED = 0x8000,
    MAXSLOTS = 0x7FFF,
};
static_assert(sizeof(FileEntry) == 24, "an entry is 24 bytes");

static bool grabbed;
static bool xms; // the store is store/xms.cpp's
static uint32_t base;  // linear address of the block
static uint32_t lo;    // first byte past the last slot
static uint32_t hi;    // the lowest directory string
static unsigned nslots;
static slot buckets[NBUCKETS];
static slot dirbuckets[NDIRBUCKETS];
static slot last; // the end of the chain that entfind searched last

static void grab()
{
    grabbed = true;
    uint16_t paras = 0;
    uint16_t seg = fargrab(&paras);
    if (!seg)
        paras = 0;
    base = lo = (uint32_t)seg << 4;
    hi = base + ((uint32_t)paras << 4);
    xms = xmsopen(base, hi - base);
}

static uint32_t slotat(eref e)
{
    return base + (uint32_t)(e - 1) * sizeof(FileEntry);
}


eref entfind(const SearchRec *rec)
{
    if (xms)
        return xentfind(rec);
    FileEntry key;
    keyof(rec, key);
    last = 0;
    for (slot e = buckets[namehash(rec->name, NBUCKETS)]; e;) {
        uint32_t at = slotat(e);
        if (farcmp(at + KEYAT, (const char *)&key + KEYAT, KEYLEN) == 0)
            return e;
        last = e;
        farget(at, &e, sizeof e);
        e &= ~REPORTED;
    }
    return 0;
}

eref entadd(const SearchRec *rec, dref dir)
{
    if (!grabbed)
        grab();
    if (xms)
        return xentadd(rec, dir);
    if (nslots == MAXSLOTS || hi - lo < sizeof(FileEntry))
        return 0;
    FileEntry e;
    keyof(rec, e);
    e.dir = (slot)dir;
    slot n = (slot)++nslots;
    farput(lo, &e, sizeof e);
    lo += sizeof e;
    if (last) {
        // New entries go to the chain's tail; the tail keeps its mark.
        slot next;
        farget(slotat(last), &next, sizeof next);
        next = (slot)((next & REPORTED) | n);
        farput(slotat(last), &next, sizeof next);
    } else
        buckets[namehash(rec->name, NBUCKETS)] = n;
    return n;
}

dref entdir(eref e)
{
    if (xms)
        return xentdir(e);
    slot d;
    farget(slotat(e) + offsetof(FileEntry, dir), &d, sizeof d);
    return d;
}

bool entreport(eref e)
{
    if (xms)
        return xentreport(e);
    uint32_t at = slotat(e);
    slot next;
    farget(at, &next, sizeof next);
    if (next & REPORTED)
        return false;
    next |= REPORTED;
    farput(at, &next, sizeof next);
    return true;
}

dref dirfind(const char *text)
{
    if (xms)
        return xdirfind(text);
    size_t len = strlen(text);
    for (slot d = dirbuckets[namehash(text, NDIRBUCKETS)]; d;) {
        uint32_t at = (uint32_t)d << 4;
        DirEntry h;
        farget(at, &h, sizeof h);
        if (h.len == len && farcmp(at + sizeof h, text, (unsigned)len) == 0)
            return d;
        d = h.next;
    }
    return 0;
}

dref diradd(const char *text)
{
    if (!grabbed)
        grab();
    if (xms)
        return xdiradd(text);
    size_t len = strlen(text); // under DIRCAP
    uint32_t need = (uint32_t)(sizeof(DirEntry) + len + 1 + 15) & ~15u;
    if (hi - lo < need)
        return 0;
    hi -= need;
    unsigned b = namehash(text, NDIRBUCKETS);
    DirEntry h = {dirbuckets[b], (uint8_t)len};
    farput(hi, &h, sizeof h);
    farput(hi + sizeof h, text, (unsigned)len + 1);
    slot d = (slot)(hi >> 4);
    dirbuckets[b] = d;
    return d;
}

const char *dirtext(dref d)
{
    if (xms)
        return xdirtext(d);
    static char buf[DIRCAP];
    uint32_t at = (uint32_t)d << 4;
    DirEntry h;
    farget(at, &h, sizeof h);
    farget(at + sizeof h, buf, h.len + 1u);
    return buf;
}
