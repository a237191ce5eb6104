// Standard error on a terminal: a stream whose writes first take the
// progress line away, so that a message or the prompt stands on a line of
// its own. Unbuffered, as standard error is.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "dos/hostprogress.h"

namespace {

ssize_t errwrite(void *, const char *data, size_t n)
{
    progclear();
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(STDERR_FILENO, data + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return done ? (ssize_t)done : -1;
        done += (size_t)w;
    }
    return (ssize_t)n;
}

#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
int bsdwrite(void *, const char *data, int n)
{
    return (int)errwrite(nullptr, data, (size_t)n);
}

FILE *errstream()
{
    return funopen(nullptr, nullptr, bsdwrite, nullptr, nullptr);
}
#else
FILE *errstream()
{
    cookie_io_functions_t io = {nullptr, errwrite, nullptr, nullptr};
    return fopencookie(nullptr, "w", io);
}
#endif

struct Install {
    Install()
    {
        if (!isatty(STDERR_FILENO))
            return;
        FILE *f = errstream();
        if (!f)
            return;
        setvbuf(f, nullptr, _IONBF, 0);
        stderr = f;
    }
} install;

} // namespace
