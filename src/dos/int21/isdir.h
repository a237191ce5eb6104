// Whether a path names a directory, on DOS.
#ifndef KESP_DOS_INT21_ISDIR_H
#define KESP_DOS_INT21_ISDIR_H

// True when path names a directory: its last name one (find first, 4Eh,
// with the directory attribute), or a path that ends in a separator or a
// drive's colon, or in "." or "..", and holds entries. Sets the DTA.
bool namesdir(const char *path);

#endif
