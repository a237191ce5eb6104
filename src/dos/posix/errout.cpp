// Standard error on a terminal: a stream whose writes first take the
// progress line away, so that a message or the prompt stands on a line of
// its own. Unbuffered, as standard error is.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "dos/posix/init.h"
#include "dos/posix/progress.h"
#include "dos/common/stream.h"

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

} // namespace

void errinit()
{
    if (!isatty(STDERR_FILENO))
        return;
    FILE *f = writestream(errwrite);
    if (!f)
        return;
    setvbuf(f, nullptr, _IONBF, 0);
    stderr = f;
}
