// The host's progress line: files seen, later copies found and the
// directory being walked, on standard error when it is a terminal (and not
// standard output's as well, where the script itself shows the run going),
// from a second into the run, at most four times a second, and only while
// the run is in the terminal's foreground process group. It goes away
// before any message or prompt (dos/posix/errout.cpp) and at the end.
#include "dos/posix/progress.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "dos/posix/attr.h"
#include "dos/posix/init.h"
#include "dos/common/progline.h"
#include "kesp.h"

uint64_t progseen;

namespace {

const long long FIRST = PROGFIRST * 1000000; // ns from the start to the first line
const long long EVERY = PROGEVERY * 1000000;  // ns between lines

bool on;                     // standard error is a terminal to show it on
volatile sig_atomic_t shown; // a line stands on the terminal now
volatile sig_atomic_t ended; // the run ends: no line any more
long long due;               // when the next line may show, on the coarse clock
std::string where;           // the directory being walked, host form
void (*chained)();           // what the signal handler restored before us

long long nsnow()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// In the terminal's foreground process group, or the terminal is not the
// run's controlling one (no job control applies then).
bool foreground()
{
    pid_t fg = tcgetpgrp(STDERR_FILENO);
    return fg == -1 || fg == getpgrp();
}

// Straight to the terminal, past the stream; SIGTTOU is held off, so that
// a run sent to the background just now is not stopped by its own line.
void put(const char *p, size_t n)
{
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        p += w;
        n -= (size_t)w;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Length of the UTF-8 sequence of a printable character at p, or 0 for a
// byte the terminal should not be given as it is.
size_t printable(const char *s, size_t left)
{
    const unsigned char *p = (const unsigned char *)s;
    unsigned c = p[0];
    if (c < 0x80)
        return c >= 0x20 && c != 0x7F;
    size_t n = c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 0;
    if (n == 0 || left < n)
        return 0;
    for (size_t i = 1; i < n; i++)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    if ((c == 0xC2 && p[1] < 0xA0) || (c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0) ||
        (c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90))
        return 0; // C1 controls, overlong forms, surrogates, past U+10FFFF
    return n;
}

void show()
{
    due = nsnow() + EVERY;
    if (ended)
        return;
    if (!foreground()) { // the shell's line now, not ours to clear
        shown = 0;
        return;
    }
    unsigned width = 80;
    struct winsize ws;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        width = ws.ws_col;
    unsigned room = width - 1; // the last column left free: the line never wraps
    std::string line = "\r" + progtext(progseen, totals.ndups, where, room, printable) + "\033[K";
    // Marked first: a signal that comes while the line is being written
    // clears it too.
    shown = 1;
    put(line.data(), line.size());
}

void progend()
{
    ended = 1;
    progclear();
}

void onsignal()
{
    progend();
    if (chained)
        chained();
}

} // namespace

void proginit()
{
    struct stat err, out;
    if (!isatty(STDERR_FILENO) || fstat(STDERR_FILENO, &err) != 0)
        return;
    if (fstat(STDOUT_FILENO, &out) == 0 && S_ISCHR(out.st_mode) && out.st_rdev == err.st_rdev)
        return;
    on = true;
    due = nsnow() + FIRST;
    chained = sigrestore;
    sigrestore = onsignal;
    atexit(progend);
}

void progtick()
{
    if (on && nsnow() >= due)
        show();
}

void progtick(const std::string &dir)
{
    if (!on)
        return;
    where = dir;
    if (nsnow() >= due)
        show();
}

void progclear()
{
    if (!shown)
        return;
    shown = 0;
    if (foreground())
        put("\r\033[K", 4);
}
