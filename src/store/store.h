// Where the registry keeps its entries and directory strings and how it
// finds them again. On DOS (and the sim) both live in memory beyond the
// program's own 64 KiB: in extended memory when an XMS driver gives a
// block, with chain heads in conventional memory; otherwise in
// conventional memory, entries in 1024 chains by name hash. On POSIX and
// Windows they live on the heap, in tables that grow with the tree.
#ifndef KESP_STORE_STORE_H
#define KESP_STORE_STORE_H

#include <stdint.h>
#include <string.h>

#include "dos/dos.h"

#if defined(KESP_NATIVE)
struct FileEntry;
struct DirEntry;
typedef FileEntry *eref;
typedef DirEntry *dref;
#else
typedef uint32_t eref; // entry slot number from 1, or place in extended memory
typedef uint32_t dref; // paragraph of the directory string, or its place
#endif

// An entry of a far store's own layout, zeroed, with the key of a find
// record: its time, date, size and NUL-padded name.
template <class Entry> void keyof(const SearchRec *rec, Entry &e)
{
    memset(&e, 0, sizeof e);
    e.time = rec->time;
    e.date = rec->date;
    e.size = rec->size;
    for (unsigned i = 0; i < sizeof e.name && rec->name[i]; i++)
        e.name[i] = rec->name[i];
}

// The entry with this file's name, size, date and time, or 0.
eref entfind(const SearchRec *rec);
// Registers the file that entfind has just not found; 0 when out of memory.
eref entadd(const SearchRec *rec, dref dir);
dref entdir(eref e);
// Marks the entry reported; true when it was not before.
bool entreport(eref e);

#if defined(KESP_POSIX)
// What a host layer that knows the files to come may tell the store: the
// key's hash, taken where the directory was read (entkey), for the record
// it has just filled (enthint), and the chains of the next files, so that
// their memory is on its way before entfind asks (entahead: the head's
// slot for a file further on, the chain's first entry for a nearer one,
// the entry after that first one, fetched before, for the next).
uint32_t entkey(const char *name, dossize size, uint16_t date, uint16_t time);
void enthint(const SearchRec *rec, uint32_t key);
enum Fetch { FETCHHEAD, FETCHENTRY, FETCHNEXT };
void entahead(uint32_t key, Fetch what);
#endif

// The directory of this string, or 0.
dref dirfind(const char *text);
// Keeps a copy of this string; 0 when out of memory.
dref diradd(const char *text);
// The string; on DOS a copy valid until the next call.
const char *dirtext(dref d);

#endif
