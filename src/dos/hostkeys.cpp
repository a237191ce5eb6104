// The host's keyboard: the terminal, when standard input is one, in
// key-at-a-time mode for the walk's polls and the prompt's answer.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "dos.h"
#include "dos/hostattr.h"

namespace {

bool tty;              // standard input is our terminal, in key-at-a-time mode
struct termios saved;  // its settings before

void restore()
{
    if (tty)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

// Takes the terminal over at start, so that a key typed before the walk
// begins is seen by the first poll. A background run leaves it alone.
struct Keyboard {
    Keyboard()
    {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0)
            return;
        pid_t fg = tcgetpgrp(STDIN_FILENO); // -1 when it is not our controlling terminal
        if (fg != -1 && fg != getpgrp())
            return;
        struct termios raw = saved;
        raw.c_lflag &= ~(ICANON | ECHO);
        raw.c_iflag &= ~ICRNL; // Enter arrives as CR, the key that answers no
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tty = true;
        sigrestore = restore;
        atexit(restore);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
} keyboard;

} // namespace

int keypoll()
{
    if (!tty)
        return 0;
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    unsigned char c;
    return poll(&p, 1, 0) > 0 && read(STDIN_FILENO, &c, 1) == 1;
}

int keyread()
{
    tcflush(STDIN_FILENO, TCIFLUSH);
    unsigned char c;
    for (;;) {
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1)
            return c;
        if (n == 0 || errno != EINTR)
            return 'y'; // the terminal is gone: nobody can answer, so stop
    }
}
