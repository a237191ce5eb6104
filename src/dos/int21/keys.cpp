// The keyboard and the breaks over INT 21h: a key polled (06h) or read
// (0Ch), and the program's own handlers of Ctrl-C (INT 23h) and of a
// critical error (INT 24h).
#include "dos/dos.h"
#include "dos/int21/call.h"

int keypoll()
{
    unsigned ax = 0x0600;
    bool zf;
    asm volatile("int $0x21" : "=@ccz"(zf), "+a"(ax) : "d"(0xFF) : "memory");
    return zf ? 0 : 1;
}

// Handle 1 while an answer is read: DOS echoes a Ctrl-C's "^C" to
// standard output, which would put it into a redirected script. The read
// has handle 1 on standard error, and the old one is kept here.
static int heldout = -1;

static int duph(int h)
{
    unsigned ax = 0x4500, bx = (unsigned)h;
    return int21cfb(ax, bx) ? -1 : (int)(ax & 0xFFFF);
}

static bool forceh(int h, int to)
{
    unsigned ax = 0x4600, cx = (unsigned)to;
    return !int21cfb(ax, h, cx);
}

static void closeh(int h)
{
    unsigned ax = 0x3E00;
    int21b(ax, h);
}

// Standard output back where it was, after a read or at a break in one.
static void outback()
{
    if (heldout < 0)
        return;
    forceh(heldout, 1);
    closeh(heldout);
    heldout = -1;
}

int keyread()
{
    heldout = duph(1);
    if (heldout >= 0 && !forceh(2, 1)) {
        closeh(heldout);
        heldout = -1;
    }
    unsigned ax = 0x0C08;
    int21(ax);
    outback();
    return ax & 0xFF;
}

// DOS calls INT 23h on the program's stack, from inside the INT 21h call
// that took the break, where any DOS service may be used. The stub sets
// the segments the compiled code assumes and calls the program's handler,
// which ends the program.
static void (*breakfn)();

extern "C" [[noreturn]] void __kesp_onbreak()
{
    outback(); // a break in an answer's read
    breakfn();
    for (;;) { // a handler that returns has nowhere to go
    }
}

extern "C" char __kesp_int23[];
asm(R"(
        .pushsection .text, "ax", @progbits
        .code16
        .globl  __kesp_int23
__kesp_int23:
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movzwl  %sp, %esp               # the code addresses with ESP
        cld
        sti
        calll   __kesp_onbreak
        .code16gcc
        .popsection
)");

// A critical error (no disk in the drive, a read that fails) is asked of
// the user by the shell's own handler, which names the drive and offers
// Retry; an Abort is answered Fail, so that the call fails and the program
// ends as for any failure, every drive's directory put back, where Abort
// would end it on the spot. DOS turns a Fail it does not allow into Abort
// itself, and puts the shell's handler back when the program ends.
extern "C" {
uint32_t __kesp_old24;
extern char __kesp_int24[];
}
asm(R"(
        .pushsection .text, "ax", @progbits
        .code16
        .globl  __kesp_int24
__kesp_int24:
        pushfw
        lcallw  *%cs:__kesp_old24
        cmpb    $2, %al
        jne     1f
        movb    $3, %al
1:      iretw
        .code16gcc
        .popsection
)");

void setbreak(void (*handler)())
{
    breakfn = handler;
    unsigned ax = 0x2523;
    int21(ax, __kesp_int23);
    farget(0x24 * 4, &__kesp_old24, 4); // the vector as DOS set it from the PSP
    ax = 0x2524;
    int21(ax, __kesp_int24);
}
