// A host directory's entries, each examined as a find record needs it.
#ifndef KESP_DOS_POSIX_ENTRIES_H
#define KESP_DOS_POSIX_ENTRIES_H

#include <sys/stat.h>

#include <string>
#include <vector>

#include "dos/posix/readdir.h"

// Reads the entries of the directory open as fd, whose status is dir,
// and appends each but "." and ".." to items, its name to names, in the
// order read; false when the directory cannot be read.
bool readentries(int fd, const struct stat &dir, std::vector<Item> &items, std::string &names);

#endif
