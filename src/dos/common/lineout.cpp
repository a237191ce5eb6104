// Standard output over file descriptor 1 in whole lines, for POSIX and
// the sim: stdout becomes a stream whose writes go through flushlines.
#include "dos/common/lineout.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dos/dos.h"
#include "linebuf.h"
#include "dos/common/stream.h"

long long outroom = -1;
volatile sig_atomic_t outwriting;
volatile sig_atomic_t outsig;

namespace {

struct Fd {
    bool failed = false;

    unsigned put(const char *p, unsigned n)
    {
        size_t want = n;
        if (outroom >= 0 && (unsigned long long)outroom < want)
            want = (size_t)outroom;
        size_t done = 0;
        while (done < want) {
            ssize_t w = write(STDOUT_FILENO, p + done, want - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            done += (size_t)w;
        }
        if (outroom >= 0)
            outroom -= (long long)done;
        return (unsigned)done;
    }

    // Only a regular file can be cut; a pipe or a terminal keeps what it got.
    void cut(unsigned n)
    {
        struct stat st;
        if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode))
            return;
        off_t at = lseek(STDOUT_FILENO, 0, SEEK_CUR);
        if (at < (off_t)n || ftruncate(STDOUT_FILENO, at - (off_t)n) != 0)
            return;
        lseek(STDOUT_FILENO, at - (off_t)n, SEEK_SET);
        if (outroom >= 0)
            outroom += n;
    }
};

Fd fd1;
char pending[OUTCAP]; // whole lines on their way out, then a line not yet ended
unsigned npending;

ssize_t takeout(const char *data, size_t n)
{
    size_t used = 0;
    while (used < n && !fd1.failed) {
        size_t take = n - used;
        if (take > sizeof pending - npending)
            take = sizeof pending - npending;
        memcpy(pending + npending, data + used, take);
        npending += (unsigned)take;
        used += take;
        outwriting = 1;
        npending = flushlines(pending, npending, fd1);
        outwriting = 0;
        if (outsig) {
            signal(outsig, SIG_DFL);
            raise(outsig);
        }
        if (npending == sizeof pending) // a line longer than the buffer: never cut it
            fd1.failed = true;
    }
    return fd1.failed ? -1 : (ssize_t)n;
}

ssize_t cookiewrite(void *, const char *data, size_t n)
{
    return takeout(data, n);
}

} // namespace

bool outstream()
{
    FILE *f = writestream(cookiewrite);
    if (!f)
        return false;
    setvbuf(f, nullptr, _IOFBF, OUTCAP / 2);
    stdout = f;
    return true;
}

void outinit()
{
    if (!outstream()) { // the script could be cut anywhere: do not start
        fputs("Can't write the script.\n", stderr);
        _exit(1);
    }
}
