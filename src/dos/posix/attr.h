// What the POSIX layers share: how a host entry looks as a DOS one, how a
// script's path names a host file, and the stopping signals.
#ifndef KESP_DOS_POSIX_ATTR_H
#define KESP_DOS_POSIX_ATTR_H

#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "dos/common/closing.h"

// A name that a script line could not carry safely, or that a DOS or
// Windows interpreter would read as another name.
bool unsafe(const char *name);

// The attribute byte of an entry named name with this status.
uint8_t attrof(const char *name, const struct stat &st);

// Why kesp's walk passes that entry by, as dos/common/closing.h counts it.
uint8_t passof(const char *name, const struct stat &st, uint8_t attr);

// DOS date and time words of a modification time, in local time, clamped
// to the range the words can hold.
void stamp(time_t t, uint16_t &date, uint16_t &time);
// The same through the C library alone, for the tests.
void stampslow(time_t t, uint16_t &date, uint16_t &time);

// The host path of a path as kesp takes and writes it: the Z: form
// (Z:\home\me) or the host's own; both separators. False for another drive.
bool hostpath(const char *path, std::string &out);

// Called by the signal handler before the run ends: the terminal back.
extern void (*sigrestore)();

#endif
