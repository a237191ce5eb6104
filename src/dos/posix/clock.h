// The host's coarse monotonic clock, for what the POSIX layer times:
// ticks of a few milliseconds are close enough, and reading it takes no
// system call.
#ifndef KESP_DOS_POSIX_CLOCK_H
#define KESP_DOS_POSIX_CLOCK_H

#include <time.h>

inline long long msnow()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

#endif
