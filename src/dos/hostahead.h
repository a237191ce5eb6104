// Directories read ahead of the walk on a pool of threads, one a core, in
// the order the walk will enter them. The walk asks for each directory it
// enters; what is not ready it reads itself.
#ifndef KESP_DOS_HOSTAHEAD_H
#define KESP_DOS_HOSTAHEAD_H

#include <memory>
#include <string>

#include "dos/hostlist.h"

// Listings held ahead of the walk take at most this much memory; a worker
// starts no directory while they do.
enum : size_t { AHEADWINDOW = 4u << 20 };

// The listing of the directory at path, which the walk has just entered
// and holds open as fd: read ahead, or being read and waited for. Null
// when the walk must read it itself, then gives it to aheadqueue.
std::shared_ptr<Listing> aheadtake(const std::string &path, int fd);

// Queues the subdirectories of a directory the walk read itself.
void aheadqueue(const std::string &path, const Listing &list);

#endif
