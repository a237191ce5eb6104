// kesp's closing lines on POSIX and Windows, after a complete run: the
// directories the walk could not go into, and the entries it passed by,
// which the script never names, by kind.
#ifndef KESP_DOS_COMMON_CLOSING_H
#define KESP_DOS_COMMON_CLOSING_H

#include <stdint.h>

// Why the walk passes an entry by; PASS_NONE for a file it looks at and a
// directory it walks (or one the closed-directory line counts).
enum : uint8_t {
    PASS_NONE,
    PASS_HIDDEN,   // a file hidden from the user's listings
    PASS_SYSTEM,   // a system file (Windows)
    PASS_LINK,     // a symbolic link, junction or mount point, never followed
    PASS_DEVICE,   // a device
    PASS_OTHER,    // a pipe, a socket, anything else that is not a file
    PASS_NAME,     // a name a script line cannot carry
    PASS_RDONLY,   // a read-only file, which del cannot delete
    PASS_HIDDENDIR, // directories not walked: hidden,
    PASS_SYSTEMDIR, // system (Windows),
    PASS_NAMEDIR,   // or with a name a script line cannot carry
    PASS_KINDS
};

// One entry passed by. True for the first of a kind the line names: the
// caller then gives its path, dir and name joined by sep.
bool passby(uint8_t kind);
void passfirst(uint8_t kind, const char *dir, const char *name, char sep);
inline bool passnamed(uint8_t kind) { return kind == PASS_NAME || kind == PASS_NAMEDIR; }

// The closing line, written on standard error when anything was passed
// by: "kesp: 1,234 files passed by: 1,200 read-only, ...".
void passsay();

// The line of n directories not walked, first the first one's path and
// why, when n is not 0.
void shutsay(unsigned long n, const char *first);

#endif
