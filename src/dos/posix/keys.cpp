// The host's keyboard: the terminal, when standard input is one, in
// key-at-a-time mode for the walk's polls and the prompt's answer. End of
// file, a hang-up or a read error is no key, and no poll follows it; a run
// outside the terminal's foreground process group reads nothing.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "dos/dos.h"
#include "dos/posix/attr.h"
#include "dos/posix/clock.h"
#include "dos/posix/init.h"

namespace {

bool tty;              // standard input is a terminal that may still give keys
bool raw;              // we put it in key-at-a-time mode: it goes back at the end
bool ahead;            // a key typed ahead, read before the mode changed
struct termios saved;  // its settings before
struct termios ours;   // its settings as we left them
long long quietuntil;  // found in the background: no poll before this (ms)
void (*chained)();     // what the signal handler restored before us

// Whether the run may read the terminal now: it is in the foreground
// process group, or the terminal is not its controlling one (no job
// control applies then; a terminal gone reads as end of file).
bool foreground()
{
    pid_t fg = tcgetpgrp(STDIN_FILENO);
    return fg == -1 || fg == getpgrp();
}

bool same(const struct termios &a, const struct termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The settings back, also from the background: SIGTTOU would stop the run
// there, so it is held off meanwhile. A run sent to the background leaves
// the terminal to the shell once the shell has set it its own way.
void restore()
{
    if (!raw)
        return;
    raw = false;
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    struct termios now;
    if (foreground() || (tcgetattr(STDIN_FILENO, &now) == 0 && same(now, ours)))
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void onsignal()
{
    restore();
    if (chained)
        chained();
}

enum { GONE = -1, AGAIN = -2, NOTYET = -3 };

// A byte read from the terminal, or GONE for end of file, a hang-up or an
// error, AGAIN when a signal came first, NOTYET when the terminal was left
// non-blocking and holds nothing. In key-at-a-time mode the end of file
// key arrives as a byte of its own.
int readbyte()
{
    unsigned char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1)
        return raw && saved.c_cc[VEOF] != _POSIX_VDISABLE && c == saved.c_cc[VEOF] ? (int)GONE : c;
    if (n < 0 && errno == EINTR)
        return AGAIN;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return NOTYET;
    return GONE;
}

} // namespace

// Takes the terminal over at start, so that a key typed before the walk
// begins is seen by the first poll. A whole line or an end of file typed
// ahead is read as the terminal still takes lines; a key of a line not
// ended arrives after the change. A background run leaves it alone.
void keyinit()
{
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0)
        return;
    tty = true;
    if (!foreground())
        return;
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
        int c = readbyte();
        if (c == GONE) { // nobody will type
            tty = false;
            return;
        }
        ahead = c >= 0;
    }
    ours = saved;
    ours.c_lflag &= ~(ICANON | ECHO);
    ours.c_iflag &= ~ICRNL; // Enter arrives as CR, the key that answers no
    ours.c_cc[VMIN] = 1;
    ours.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &ours) != 0)
        return;
    struct termios back; // as the terminal keeps them
    if (tcgetattr(STDIN_FILENO, &back) == 0)
        ours = back;
    raw = true;
    chained = sigrestore;
    sigrestore = onsignal;
    atexit(restore);
}

// Once for each directory entry: one system call while no key waits.
int keypoll()
{
    if (!tty)
        return 0;
    if (ahead) {
        ahead = false;
        return 1;
    }
    if (quietuntil) {
        if (msnow() < quietuntil)
            return 0;
        quietuntil = 0;
    }
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return 0;
    if (!foreground()) { // the keys are the shell's: look again a little later
        quietuntil = msnow() + 200;
        return 0;
    }
    int c = readbyte();
    if (c == GONE)
        tty = false;
    return c >= 0;
}

// The answer; end of file, a hang-up or an error answers as no key would:
// the walk goes on, and polls no more.
int keyread()
{
    if (!tty)
        return 'n';
    tcflush(STDIN_FILENO, TCIFLUSH);
    for (;;) {
        int c = readbyte();
        if (c >= 0)
            return c;
        if (c == GONE) {
            tty = false;
            return 'n';
        }
        if (c == NOTYET) {
            struct pollfd p = {STDIN_FILENO, POLLIN, 0};
            poll(&p, 1, -1);
        }
    }
}
