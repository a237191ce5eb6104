// The INT 13h hook of baddisk.h: calls for the one drive end at once with
// the carry set and AH = 80h (time-out: not ready); others go on to the
// BIOS.
#include "baddisk.h"

#include <stdint.h>

#include "dos/int21/call.h"

extern "C" {
uint32_t bad_old13; // the BIOS's vector, jumped to for the other drives
uint8_t bad_drive;
extern char bad_int13[];
}

asm(R"(
        .pushsection .text, "ax", @progbits
        .code16
        .globl  bad_int13
bad_int13:
        cmpb    %cs:bad_drive, %dl
        je      1f
        ljmpw   *%cs:bad_old13
1:      pushw   %bp
        movw    %sp, %bp
        orb     $1, 6(%bp)              # the carry, in the flags IRET takes back
        popw    %bp
        movb    $0x80, %ah
        iretw
        .code16gcc
        .popsection
)");

static bool hooked;

void baddisk(unsigned biosdrive)
{
    unsigned ax = 0x3513, bx;
    uint16_t es;
    asm volatile("pushw %%es\n\tint $0x21\n\tmovw %%es, %1\n\tpopw %%es"
                 : "+a"(ax), "=r"(es), "=b"(bx) : : "cc", "memory");
    bad_old13 = ((uint32_t)es << 16) | (bx & 0xFFFF);
    bad_drive = (uint8_t)biosdrive;
    ax = 0x2513;
    int21(ax, bad_int13);
    hooked = true;
}

void baddiskoff()
{
    if (!hooked)
        return;
    unsigned ax = 0x2513;
    asm volatile("pushw %%ds\n\tmovw %2, %%ds\n\tint $0x21\n\tpopw %%ds"
                 : "+a"(ax) : "d"(bad_old13 & 0xFFFF), "r"((uint16_t)(bad_old13 >> 16))
                 : "cc", "memory");
    hooked = false;
}
