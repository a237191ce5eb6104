// A host directory as one search reads it: every entry, sorted by name,
// with what a find record tells of it.
#ifndef KESP_DOS_POSIX_READDIR_H
#define KESP_DOS_POSIX_READDIR_H

#include <stddef.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "dos/dos.h"

#pragma pack(push, 4)
struct Item {
    dossize size;
    uint32_t name; // where its name starts in the listing's names
    uint32_t key;  // the registry's hash of a file's key (entkey)
    uint16_t date, time;
    uint8_t attr;
    uint8_t len;   // of the name, under 256 on every host file system
    uint8_t shut;  // a directory not walked: the errno that closes it, or SHUT_PSEUDO
    uint8_t pass;  // why the walk passes it by (PASS_), if it does
};

enum : uint8_t { SHUT_PSEUDO = 255 }; // a mount of a pseudo file system
#pragma pack(pop)

// A directory held open, closed when its last holder lets it go: the walk
// in it, a step back up to it, or a subdirectory still to be opened in it.
struct Dirfd {
    int fd;
    explicit Dirfd(int fd);
    ~Dirfd();
    Dirfd(const Dirfd &) = delete;
    Dirfd &operator=(const Dirfd &) = delete;
};
typedef std::shared_ptr<Dirfd> Fd;

struct Ahead; // a subdirectory known to the read-ahead (dos/posix/readahead.cpp)
struct Kid {
    size_t item; // its place in the listing's items
    std::shared_ptr<Ahead> dir;
};

struct Listing {
    unsigned long moves = 0; // the walk's count of moves when it took it
    dev_t dev = 0;           // the directory read
    ino_t ino = 0;
    size_t bytes = 0;        // the memory it holds
    unsigned long place = 0; // the walk's place number of it, once the walk takes it
    std::vector<Item> items;
    std::string names;       // each followed by a NUL
    std::vector<Kid> kids;   // walkable subdirectories queued to read ahead, by item

    const char *nameof(const Item &it) const { return names.data() + it.name; }
};

// Reads and examines the directory open as fd, which stays open; false
// when it cannot be read. The root has no "." and "..".
bool readlisting(int fd, bool root, Listing &list);

// The file system type of a mount point met in a listing (from the mount
// table), or "" when unknown.
std::string mounttype(int dirfd, const char *name);
bool ispseudo(const std::string &type); // proc, sysfs and the like

// Whether a walk search for subdirectories lets this entry through and
// the walk enters it.
bool walkable(const Listing &list, const Item &it);

#endif
