// Directories read ahead of the walk on a pool of threads, one a core, in
// the order the walk will enter them. Each is opened by its one name in
// the descriptor its parent was listed through, as the walk would open
// it, and handed to the walk with that descriptor; what is not ready the
// walk opens and reads itself.
#ifndef KESP_DOS_POSIX_READAHEAD_H
#define KESP_DOS_POSIX_READAHEAD_H

#include <memory>

#include "dos/posix/readdir.h"

// Listings held ahead of the walk take at most this much memory; a worker
// starts no directory while they do.
enum : size_t { AHEADWINDOW = 4u << 20 };

// The walk steps into the subdirectory at item of list, a listing it took.
// True with the subdirectory's listing and the descriptor it was read
// through, read ahead or waited for while it is read. False when the walk
// must open and read it itself; then claim is what to give aheadqueue.
bool aheadenter(const Listing &list, size_t item, Fd &fd, std::shared_ptr<Listing> &got,
                std::shared_ptr<Ahead> &claim);

// Queues the subdirectories of a directory the walk read itself through
// dir: one it claimed from the read-ahead, or else a new top.
void aheadqueue(const Fd &dir, const std::shared_ptr<Listing> &list,
                const std::shared_ptr<Ahead> &claim);

#endif
