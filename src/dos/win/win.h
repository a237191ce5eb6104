// What the Windows layer's parts share.
#ifndef KESP_DOS_WIN_WIN_H
#define KESP_DOS_WIN_WIN_H

// Runs the program's break handler when a console control event came in
// since the last call; called by every service, as DOS checks for Ctrl-C
// at its calls.
void winbreakcheck();

#include <stdint.h>

// The setting-up of the layer's parts, which dosinit calls: standard
// output's last lines flushed at the end (out.cpp), and the progress line
// when standard error is a console of its own (progress.cpp).
void outinit();
void proginit();

// The process's current directory, "X:\\..." (dirs.cpp); exits when it
// has none a drive letter names (a UNC path).
const wchar_t *here();

// A subdirectory of the current directory not walked, its path too long
// for a current directory; the closing line counts it (shut.cpp).
void shutlong(const char *name);

// DOS date and time words of a last-write time, in local time at that
// date, clamped to what the words can hold.
void winstamp(const struct _FILETIME &ft, uint16_t &date, uint16_t &time);

#endif
