// BRK.COM (test-only): does DOS take a Ctrl-C typed at a character read
// as a break? With its own INT 23h handler, which notes the break and
// lets the call go on, it reads one key with 0Ch AL=08h and one with 0Ch
// AL=01h, each typed as Ctrl-C followed by "x" by RUN.COM's feeder, and
// writes for each the key it got and whether its handler ran:
//     8h 3 nobreak
// (a DOS that breaks writes "8h 78 break": the handler ran, and the call
// read on to the x).
#include <stdint.h>
#include <stdio.h>

#include "dos/int21/call.h"

extern "C" {
volatile uint8_t brk_seen;
extern char brk_int23[];
}

asm(R"(
        .pushsection .text, "ax", @progbits
        .code16
        .globl  brk_int23
brk_int23:
        movb    $1, %cs:brk_seen
        iret
        .code16gcc
        .popsection
)");

static unsigned readkey(unsigned fn)
{
    unsigned ax = 0x0C00 | fn;
    int21(ax);
    return ax & 0xFF;
}

int main()
{
    unsigned ax = 0x2523;
    int21(ax, brk_int23);
    const unsigned fns[] = {0x08, 0x01};
    for (unsigned fn : fns) {
        brk_seen = 0;
        unsigned key = readkey(fn);
        printf("%xh %x %s\n", fn, key, brk_seen ? "break" : "nobreak");
        if (key == 3) // the x is still to come
            readkey(0x08);
    }
    return 0;
}
