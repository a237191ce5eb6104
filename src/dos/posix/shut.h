// The walk's closing lines on POSIX, said by dosdone after a complete run:
// the directories it could not read, and the entries it passed by.
#ifndef KESP_DOS_POSIX_SHUT_H
#define KESP_DOS_POSIX_SHUT_H

#include <stdint.h>

#include <memory>

#include "dos/posix/readdir.h"

// A directory passed by: name in the current directory (empty for the
// current directory itself), and why (an errno, or SHUT_PSEUDO).
void shutnote(const char *name, uint8_t shut);

// Empties a listing of a directory on a pseudo file system, noting it.
void pseudocheck(std::shared_ptr<Listing> &list);

#endif
