// A write-only stdio stream whose writes go to a function: fopencookie
// where the C library has it (glibc), funopen on the BSDs and macOS.
#ifndef KESP_DOS_COMMON_STREAM_H
#define KESP_DOS_COMMON_STREAM_H

#include <stdio.h>
#include <sys/types.h>

typedef ssize_t (*streamwrite)(void *, const char *data, size_t n);

#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
inline int streamthunk(void *fn, const char *data, int n)
{
    return (int)((streamwrite)fn)(nullptr, data, (size_t)n);
}

inline FILE *writestream(streamwrite fn)
{
    return funopen((void *)fn, nullptr, streamthunk, nullptr, nullptr);
}
#else
inline FILE *writestream(streamwrite fn)
{
    cookie_io_functions_t io = {nullptr, fn, nullptr, nullptr};
    return fopencookie(nullptr, "w", io);
}
#endif

#endif
