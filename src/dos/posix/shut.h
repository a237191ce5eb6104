// The walk's closing line on POSIX: one line on standard error after a
// complete run, when it passed directories by.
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

// Has the line said at the end of a run that ends with status 0.
void shutinit();

#endif
