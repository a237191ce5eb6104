// Standard output on Windows: text with CR LF line ends, reaching the
// handle in whole lines only (dos/win/out.h routes the core's stdio to it).
// A write that falls short is cut back to the last whole line on a disk
// file, and the stream fails.
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dos/dos.h"
#include "dos/win/win.h"
#include "linebuf.h"

void (*winerrclear)();

namespace {

struct Handle {
    bool failed = false;

    unsigned put(const char *p, unsigned n)
    {
        HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
        unsigned done = 0;
        while (done < n) {
            DWORD w = 0;
            if (!WriteFile(h, p + done, n - done, &w, nullptr) || w == 0)
                break;
            done += w;
        }
        return done;
    }

    // Only a disk file can be cut; a pipe or a console keeps what it got.
    void cut(unsigned n)
    {
        HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
        if (GetFileType(h) != FILE_TYPE_DISK)
            return;
        LARGE_INTEGER back;
        back.QuadPart = -(LONGLONG)n;
        if (SetFilePointerEx(h, back, nullptr, FILE_CURRENT))
            SetEndOfFile(h);
    }
};

Handle out;
char pending[OUTCAP]; // whole lines on their way out, then a line not yet ended
unsigned npending;

// Text into the buffer, LF as CR LF; whole lines go out when it fills.
void take(const char *s, size_t n)
{
    winbreakcheck();
    for (size_t i = 0; i < n && !out.failed; i++) {
        if (npending + 2 > sizeof pending) {
            npending = flushlines(pending, npending, out);
            if (npending + 2 > sizeof pending) { // a line longer than the buffer: never cut it
                out.failed = true;
                break;
            }
        }
        if (s[i] == '\n')
            pending[npending++] = '\r';
        pending[npending++] = s[i];
    }
}

void outflush()
{
    if (npending)
        npending = flushlines(pending, npending, out);
}

void errclear(FILE *f)
{
    if (f == stderr && winerrclear)
        winerrclear();
}

int vprint(FILE *f, const char *fmt, va_list ap)
{
    if (f != stdout) {
        errclear(f);
        return vfprintf(f, fmt, ap);
    }
    char small[1024];
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(again);
        return -1;
    }
    if ((size_t)n < sizeof small) {
        take(small, (size_t)n);
    } else {
        char *big = (char *)malloc((size_t)n + 1);
        if (!big) {
            va_end(again);
            out.failed = true;
            return -1;
        }
        vsnprintf(big, (size_t)n + 1, fmt, again);
        take(big, (size_t)n);
        free(big);
    }
    va_end(again);
    return out.failed ? -1 : n;
}

} // namespace

// What is whole at the end reaches the file; a line not ended never does.
void outinit()
{
    atexit(outflush);
}

int winprintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprint(stdout, fmt, ap);
    va_end(ap);
    return n;
}

int winfprintf(FILE *f, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprint(f, fmt, ap);
    va_end(ap);
    return n;
}

int winfputs(const char *s, FILE *f)
{
    if (f != stdout) {
        errclear(f);
        return fputs(s, f);
    }
    take(s, strlen(s));
    return out.failed ? EOF : 0;
}

int winfflush(FILE *f)
{
    if (f != stdout)
        return fflush(f);
    outflush();
    return out.failed ? EOF : 0;
}

int winferror(FILE *f)
{
    if (f != stdout)
        return ferror(f);
    return out.failed;
}
