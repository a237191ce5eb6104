// The registry's store on the heap, for POSIX and Windows. Entries and
// directory strings are packed into arenas of 1 MiB, one kind an arena,
// never freed, and named by 32-bit refs; each kind has a chained table of
// 32-bit heads keyed by a hash of the whole key (for files: name, size,
// date and time). A table doubles once it holds two entries a head, so
// that a lookup stays short however large the tree or however common a
// name. A file costs 20 bytes and its name, rounded up to 4, and 2 to 4
// bytes of heads.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "store/store.h"

typedef uint32_t ref; // arena number << 18 | word in it; 0 is none

enum : uint32_t {
    ARENABITS = 20, // 1 MiB
    ARENASIZE = 1u << ARENABITS,
    WORDBITS = ARENABITS - 2,
    MAXARENAS = 1u << (31 - WORDBITS), // 8 GiB: a ref leaves its top bit free
    REPORTED = 0x80000000u, // in FileEntry::dir
};

#pragma pack(push, 4)
struct FileEntry {
    ref next;     // next entry of the chain
    ref dir;      // where the file was met; its top bit: reported
    dossize size;
    uint16_t time;
    uint16_t date;
    char name[];  // as long as the name needs, with its NUL
};
struct DirEntry {
    ref next;
    ref self;      // for the entries that name it
    uint32_t hash; // of the text: the table grows without reading it
    char text[];
};
#pragma pack(pop)
static_assert(sizeof(FileEntry) == 20, "an entry is 20 bytes and its name");

static char **arenas;     // MAXARENAS slots, taken at the first arena
static uint32_t narenas;
// Each arena holds one kind, files or directory strings, packed from its
// word 1 to the bytes used: a table of files grows by reading its arenas
// in order.
static uint32_t arenaused[MAXARENAS];
static bool filearena[MAXARENAS];

// Where each kind takes room: its newest arena and the bytes used there.
struct Cursor {
    uint32_t arena = 0;
    uint32_t used = ARENASIZE;
};
static Cursor filecur, dircur;

static void *at(ref r)
{
    return arenas[r >> WORDBITS] + ((r & ((1u << WORDBITS) - 1)) << 2);
}

// Room for size bytes, 4-byte aligned, and its ref; 0 when out of memory.
static ref take(size_t size, Cursor &c)
{
    size = (size + 3) & ~(size_t)3;
    if (c.used + size > ARENASIZE) {
        if (!arenas && !(arenas = (char **)calloc(MAXARENAS, sizeof *arenas)))
            return 0;
        if (narenas == MAXARENAS || !(arenas[narenas] = (char *)malloc(ARENASIZE)))
            return 0;
        filearena[narenas] = &c == &filecur;
        c.arena = narenas++;
        c.used = 4; // word 0 stays unused: ref 0 is none
    }
    ref r = c.arena << WORDBITS | c.used >> 2;
    c.used += (uint32_t)size;
    arenaused[c.arena] = c.used;
    return r;
}

// The bytes eight at a time, each word folded in and mixed, then the rest.
static uint32_t bytehash(const char *s, size_t *len)
{
    size_t n = strlen(s);
    *len = n;
    uint64_t h = 0xcbf29ce484222325ull ^ n;
    for (; n >= 8; n -= 8, s += 8) {
        uint64_t w;
        memcpy(&w, s, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    uint64_t w = 0;
    memcpy(&w, s, n);
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 32;
    return (uint32_t)h;
}

static uint32_t keyhash(const char *name, dossize size, uint16_t date, uint16_t time, size_t *len)
{
    uint64_t h = bytehash(name, len);
    h ^= (uint64_t)size * 0x9e3779b97f4a7c15ull;
    h ^= ((uint64_t)date << 16 | time) * 0xc2b2ae3d27d4eb4full;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    return (uint32_t)h;
}

static uint32_t hashof(const DirEntry *d)
{
    return d->hash;
}

// Zeroed memory, written to zero: memory the system gives zeroed maps
// one zero page for reading, and a write after a read there then takes a
// fault that stops every thread of the program to flush its mappings.
static void *zeroed(size_t size)
{
    void *p = malloc(size);
    if (p)
        memset(p, 0, size);
    return p;
}

// A chained table of refs to nodes that carry next.
template <class Node> struct Table {
    ref *heads = nullptr;
    size_t mask = 0;
    size_t count = 0;

    ref *chain(uint32_t hash) { return &heads[hash & mask]; }

    bool init()
    {
        if (heads)
            return true;
        heads = (ref *)zeroed(1024 * sizeof *heads);
        mask = 1023;
        return heads != nullptr;
    }

    // Links r at its chain's head; false when the table cannot grow.
    bool add(ref r, uint32_t hash)
    {
        if (count >= 2 * (mask + 1) && !grow(r))
            return false;
        ref *h = chain(hash);
        ((Node *)at(r))->next = *h;
        *h = r;
        count++;
        return true;
    }

    // Twice the heads, every entry linked again but r, which add links.
    bool grow(ref r)
    {
        (void)r; // not linked yet
        size_t size = (mask + 1) * 2;
        ref *fresh = (ref *)zeroed(size * sizeof *fresh);
        if (!fresh)
            return false;
        for (size_t i = 0; i <= mask; i++) {
            if (i + 16 <= mask && heads[i + 16])
                __builtin_prefetch(at(heads[i + 16])); // the heads are read in order, the entries not
            for (ref r = heads[i], next; r; r = next) {
                Node *n = (Node *)at(r);
                next = n->next;
                ref *h = &fresh[hashof(n) & (size - 1)];
                n->next = *h;
                *h = r;
            }
        }
        free(heads);
        heads = fresh;
        mask = size - 1;
        return true;
    }
};

// The table of files grows by reading every file entry where it lies, in
// the order of the arenas: in the order of the chains each would be a
// read anywhere in memory.
template <> bool Table<FileEntry>::grow(ref adding)
{
    size_t size = (mask + 1) * 2;
    ref *fresh = (ref *)zeroed(size * sizeof *fresh);
    if (!fresh)
        return false;
    for (uint32_t a = 0; a < narenas; a++) {
        if (!filearena[a])
            continue;
        for (uint32_t off = 4; off < arenaused[a];) {
            FileEntry *e = (FileEntry *)(arenas[a] + off);
            size_t len;
            uint32_t hash = keyhash(e->name, e->size, e->date, e->time, &len);
            ref r = a << WORDBITS | off >> 2;
            if (r != adding) { // already in its arena
                ref *h = &fresh[hash & (size - 1)];
                e->next = *h;
                *h = r;
            }
            off += (uint32_t)((sizeof(FileEntry) + len + 1 + 3) & ~(size_t)3);
        }
    }
    free(heads);
    heads = fresh;
    mask = size - 1;
    return true;
}

static Table<FileEntry> files;
static Table<DirEntry> dirs;

static size_t namelen;    // of the name entfind looked for
static uint32_t namekey;  // and its hash

static const SearchRec *hinted; // the record whose hash the layer gave
static uint32_t hint;

#if defined(KESP_POSIX)
uint32_t entkey(const char *name, dossize size, uint16_t date, uint16_t time)
{
    size_t len;
    return keyhash(name, size, date, time, &len);
}

void enthint(const SearchRec *rec, uint32_t key)
{
    hinted = rec;
    hint = key;
}

void entahead(uint32_t key, Fetch what)
{
    if (!files.heads)
        return;
    ref *h = files.chain(key);
    if (what == FETCHHEAD) {
        __builtin_prefetch(h);
        return;
    }
    if (!*h)
        return;
    FileEntry *e = (FileEntry *)at(*h);
    if (what == FETCHENTRY)
        __builtin_prefetch(e);
    else if (e->next) // the first entry fetched already: the one after it
        __builtin_prefetch(at(e->next));
}
#endif

eref entfind(const SearchRec *rec)
{
    if (rec == hinted) {
        namekey = hint;
        namelen = strlen(rec->name);
    } else {
        namekey = keyhash(rec->name, rec->size, rec->date, rec->time, &namelen);
    }
    hinted = nullptr;
    if (!files.heads)
        return nullptr;
    for (ref r = *files.chain(namekey); r;) {
        FileEntry *e = (FileEntry *)at(r);
        if (e->size == rec->size && e->date == rec->date && e->time == rec->time &&
            strcmp(e->name, rec->name) == 0)
            return e;
        r = e->next;
    }
    return nullptr;
}

eref entadd(const SearchRec *rec, dref dir)
{
    if (!files.init())
        return nullptr;
    ref r = take(sizeof(FileEntry) + namelen + 1, filecur);
    if (!r)
        return nullptr;
    FileEntry *e = (FileEntry *)at(r);
    e->dir = dir->self;
    e->size = rec->size;
    e->time = rec->time;
    e->date = rec->date;
    memcpy(e->name, rec->name, namelen + 1);
    if (!files.add(r, namekey))
        return nullptr; // the arena's room is lost; the run ends here
    return e;
}

dref entdir(eref e)
{
    return (dref)at(e->dir & ~REPORTED);
}

bool entreport(eref e)
{
    if (e->dir & REPORTED)
        return false;
    e->dir |= REPORTED;
    return true;
}

// The string dirfind looked for and did not find, its hash and length,
// for the diradd that follows.
static const char *sought;
static uint32_t soughthash;
static size_t soughtlen;

// A bit for each hash of the directory strings kept, at eight bits an
// entry or more: most directories are met once, and a lookup whose bit is
// clear reads no chain, whose entries lie anywhere in memory.
static uint64_t *dirbits;
static size_t dirbitmask; // the bits less one

// Sized to the table, 16 bits a head, and set for every entry.
static bool markdirs()
{
    size_t bits = (dirs.mask + 1) * 16;
    if (bits - 1 != dirbitmask) {
        uint64_t *fresh = (uint64_t *)zeroed(bits / 64 * sizeof *fresh);
        if (!fresh)
            return false;
        for (size_t i = 0; i <= dirs.mask; i++)
            for (ref r = dirs.heads[i]; r; r = ((DirEntry *)at(r))->next) {
                uint32_t b = ((DirEntry *)at(r))->hash & (uint32_t)(bits - 1);
                fresh[b >> 6] |= 1ull << (b & 63);
            }
        free(dirbits);
        dirbits = fresh;
        dirbitmask = bits - 1;
    }
    return true;
}

dref dirfind(const char *text)
{
    sought = text;
    soughthash = bytehash(text, &soughtlen);
    if (!dirbits)
        return nullptr;
    uint32_t b = soughthash & (uint32_t)dirbitmask;
    if (!(dirbits[b >> 6] >> (b & 63) & 1))
        return nullptr;
    for (ref r = *dirs.chain(soughthash); r;) {
        DirEntry *d = (DirEntry *)at(r);
        if (d->hash == soughthash && strcmp(d->text, text) == 0) {
            sought = nullptr;
            return d;
        }
        r = d->next;
    }
    return nullptr;
}

dref diradd(const char *text)
{
    if (!dirs.init())
        return nullptr;
    if (text != sought)
        soughthash = bytehash(text, &soughtlen);
    sought = nullptr;
    ref r = take(sizeof(DirEntry) + soughtlen + 1, dircur);
    if (!r)
        return nullptr;
    DirEntry *d = (DirEntry *)at(r);
    d->self = r;
    d->hash = soughthash;
    memcpy(d->text, text, soughtlen + 1);
    if (!dirs.add(r, soughthash) || !markdirs())
        return nullptr;
    uint32_t b = soughthash & (uint32_t)dirbitmask;
    dirbits[b >> 6] |= 1ull << (b & 63);
    return d;
}

const char *dirtext(dref d)
{
    return d->text;
}
