// The walk's place on POSIX, shared by its searches (find.cpp), its moves
// (dirs.cpp) and its closing line (shut.cpp).
#ifndef KESP_DOS_POSIX_PLACE_H
#define KESP_DOS_POSIX_PLACE_H

#include <stddef.h>

#include <memory>
#include <string>

#include "dos/dos.h"
#include "dos/posix/readahead.h"

// The working directory as the walk keeps it: an absolute path, updated
// for the moves the walk makes and read back from the system otherwise.
extern std::string cwd;
extern bool cwdknown;

// The longest path of a directory the walk goes into: "Z:\" and it, less
// its leading '/', fit the directory string.
const size_t DIRMAX = DIRCAP - 4;

extern unsigned long moves; // successful changes of directory so far
// The directory the walk is in, as a number of its own: a step down or
// any other move gives a new one, a step back up the one it had.
extern unsigned long place;

// The walk's current directory, held open; the process's (AT_FDCWD) until
// its first move. The process's own never changes.
int curfd();

// What the walk's last step into a subdirectory found of the read-ahead:
// the listing it took, or the directory it claimed to read itself.
extern std::shared_ptr<Listing> entered;
extern std::shared_ptr<Ahead> claimed;
extern unsigned long enteredat; // the move it is of

// The subdirectory a search returned last, which the walk enters next;
// its listing is the search's, and forgotten when the search ends.
extern const Listing *lastdir;
extern size_t lastdiri;

#endif
