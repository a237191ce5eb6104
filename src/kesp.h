// The core's shared state and the calls between driver, walk, registry and
// listing lines.
#ifndef KESP_KESP_H
#define KESP_KESP_H

#include <stdint.h>

#include "dos/dos.h"

// What the script names and what it would delete, over all path arguments.
struct RunTotals {
    int64_t nlisted; // files named in the script
    int64_t ndups;   // of them, later copies
    int64_t blisted; // their bytes
    int64_t bdups;   // bytes of the later copies
};
extern RunTotals totals;

extern char *startdir; // where the current path argument was begun

[[noreturn]] void quit(int code);
void outcheck(); // stops the run when standard output failed

// walk.cpp
void walkdir();

// listing.cpp
extern const char firstpfx[]; // SCRIPT_FIRST (script.h)
extern const char duppfx[];   // SCRIPT_LATER
void listline(const char *prefix, const char *dir, const char *name);

#endif
