// BRKEXIT.COM (test-only): does DOS let a program end itself from its own
// INT 23h handler? The handler ends the program at once with status 5
// (INT 21h 4Ch, as KESP.COM's handler ends it with 1). The program reads
// one key with 0Ch AL=08h, which RUN.COM's feeder types as Ctrl-C, and
// ends with that key as its status when the read returns: a DOS that takes
// the break gives the parent status 5, one that reads the key status 3.
#include <stdint.h>

#include "dos/int21/call.h"

extern "C" char brkexit_int23[];

asm(R"(
        .pushsection .text, "ax", @progbits
        .code16
        .globl  brkexit_int23
brkexit_int23:
        movw    $0x4C05, %ax
        int     $0x21
        .code16gcc
        .popsection
)");

int main()
{
    unsigned ax = 0x2523;
    int21(ax, brkexit_int23);
    ax = 0x0C08;
    int21(ax);
    return ax & 0xFF;
}
