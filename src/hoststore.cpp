// The registry's store on the host: entries and directory strings on the
// heap, each found through a chained table keyed by a hash of the whole
// key (for files: name, size, date and time), which doubles as it fills so
// that a lookup stays short however large the tree or however common a
// name.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "store.h"

struct FileEntry {
    FileEntry *next;  // next entry of the chain
    DirEntry *dir;    // where the file was met
    dossize size;
    uint32_t hash;
    uint16_t time;
    uint16_t date;
    uint8_t reported; // its "rem del " line has been written
    char name[1];     // as long as the name needs
};

struct DirEntry {
    DirEntry *next;
    uint32_t hash;
    char text[1];
};

// A chained table of nodes that carry next and hash, grown at load 1.
template <class Node> struct Table {
    Node **heads = nullptr;
    size_t mask = 0;
    size_t count = 0;

    Node **chain(uint32_t hash) { return &heads[hash & mask]; }

    bool init()
    {
        if (heads)
            return true;
        heads = (Node **)calloc(1024, sizeof *heads);
        mask = 1023;
        return heads != nullptr;
    }

    // Links n at its chain's head; false when the table cannot grow.
    bool add(Node *n)
    {
        if (count > mask && !grow())
            return false;
        Node **h = chain(n->hash);
        n->next = *h;
        *h = n;
        count++;
        return true;
    }

    bool grow()
    {
        size_t size = (mask + 1) * 2;
        Node **fresh = (Node **)calloc(size, sizeof *fresh);
        if (!fresh)
            return false;
        for (size_t i = 0; i <= mask; i++) {
            for (Node *n = heads[i], *next; n; n = next) {
                next = n->next;
                Node **h = &fresh[n->hash & (size - 1)];
                n->next = *h;
                *h = n;
            }
        }
        free(heads);
        heads = fresh;
        mask = size - 1;
        return true;
    }
};

static Table<FileEntry> files;
static Table<DirEntry> dirs;

// FNV-1a over the bytes, then the numbers folded in and mixed.
static uint32_t bytehash(const char *s, size_t *len)
{
    uint64_t h = 0xcbf29ce484222325ull;
    const char *p = s;
    for (; *p; p++)
        h = (h ^ (unsigned char)*p) * 0x100000001b3ull;
    *len = (size_t)(p - s);
    h ^= h >> 32;
    return (uint32_t)h;
}

static uint32_t keyhash(const SearchRec *rec, size_t *len)
{
    uint64_t h = bytehash(rec->name, len);
    h ^= (uint64_t)rec->size * 0x9e3779b97f4a7c15ull;
    h ^= ((uint64_t)rec->date << 16 | rec->time) * 0xc2b2ae3d27d4eb4full;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    return (uint32_t)h;
}

static size_t namelen;    // of the name entfind looked for
static uint32_t namekey;  // and its hash

eref entfind(const SearchRec *rec)
{
    namekey = keyhash(rec, &namelen);
    if (!files.heads)
        return nullptr;
    for (FileEntry *e = *files.chain(namekey); e; e = e->next)
        if (e->hash == namekey && e->size == rec->size && e->date == rec->date &&
            e->time == rec->time && strcmp(e->name, rec->name) == 0)
            return e;
    return nullptr;
}

eref entadd(const SearchRec *rec, dref dir)
{
    if (!files.init())
        return nullptr;
    FileEntry *e = (FileEntry *)malloc(offsetof(FileEntry, name) + namelen + 1);
    if (!e)
        return nullptr;
    e->dir = dir;
    e->size = rec->size;
    e->hash = namekey;
    e->time = rec->time;
    e->date = rec->date;
    e->reported = 0;
    memcpy(e->name, rec->name, namelen + 1);
    if (!files.add(e)) {
        free(e);
        return nullptr;
    }
    return e;
}

dref entdir(eref e)
{
    return e->dir;
}

bool entreport(eref e)
{
    if (e->reported)
        return false;
    e->reported = 1;
    return true;
}

dref dirfind(const char *text)
{
    size_t len;
    uint32_t h = bytehash(text, &len);
    if (!dirs.heads)
        return nullptr;
    for (DirEntry *d = *dirs.chain(h); d; d = d->next)
        if (d->hash == h && strcmp(d->text, text) == 0)
            return d;
    return nullptr;
}

dref diradd(const char *text)
{
    if (!dirs.init())
        return nullptr;
    size_t len;
    uint32_t h = bytehash(text, &len);
    DirEntry *d = (DirEntry *)malloc(offsetof(DirEntry, text) + len + 1);
    if (!d)
        return nullptr;
    d->hash = h;
    memcpy(d->text, text, len + 1);
    if (!dirs.add(d)) {
        free(d);
        return nullptr;
    }
    return d;
}

const char *dirtext(dref d)
{
    return d->text;
}
