// The DOS services over INT 21h, for the real-mode program. Every call
// that reports an error clears the carry first (call.h). DS = ES = SS
// throughout.
#include "dos/dos.h"

#include "chars.h"
#include "dos/int21/call.h"

static SearchRec *dta; // the record the searches fill

int dtaset(SearchRec *rec)
{
    unsigned ax = 0x1A00;
    bool cf = int21cf(ax, rec);
    dta = rec;
    return cf ? -1 : 0;
}

static bool findnext()
{
    unsigned ax = 0x4F00;
    return int21cf(ax);
}

// An entry whose name COMMAND.COM would split is a system entry, passed
// over by a search that does not ask for those. DOS keeps the search's
// attribute mask at offset 0Ch of its record (MS-DOS, FreeDOS, DOSBox).
static int found(bool cf)
{
    while (!cf && splitname(dta->name)) {
        dta->attr |= ATTR_SYSTEM;
        if (dta->reserved[12] & ATTR_SYSTEM)
            break;
        cf = findnext();
    }
    return cf ? -1 : 0;
}

int dtafirst(const char *pattern, uint8_t attr)
{
    unsigned ax = 0x4E00, cx = attr;
    return found(int21cf(ax, cx, pattern));
}

int dtanext()
{
    return found(findnext());
}

int curdrive()
{
    unsigned ax = 0x1900;
    int21(ax);
    return ax & 0xFF;
}

void seldrive(int drive)
{
    unsigned ax = 0x0E00;
    int21(ax, drive & 0xFF);
}

void getdir(char *buf)
{
    unsigned ax = 0x4700;
    bool cf;
    asm volatile("clc\n\tint $0x21"
                 : "=@ccc"(cf), "+a"(ax)
                 : "d"(0), "S"(buf)
                 : "memory");
    if (cf)
        buf[0] = '\0';
}

int setdir(const char *path)
{
    unsigned ax = 0x3B00;
    return int21cf(ax, path) ? -1 : 0;
}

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

// ---- far memory

uint16_t fargrab(uint16_t *paras)
{
    // Asking for 0FFFFh paragraphs fails and reports the largest block.
    unsigned ax = 0x4800, bx = 0xFFFF;
    if (!int21cfb(ax, bx) || bx == 0)
        return 0; // no DOS grants the whole megabyte: treat it as none
    *paras = (uint16_t)bx;
    ax = 0x4800;
    return int21cfb(ax, bx) ? 0 : (uint16_t)ax;
}

// Far bytes are reached through ES (stores, compares) or DS (loads) set to
// the paragraph at or below the address, with an offset under 16; both are
// put back at once, since the compiled code takes DS = ES = SS.
void farget(uint32_t addr, void *dst, unsigned n)
{
    unsigned seg = addr >> 4, off = addr & 15;
    asm volatile("pushw %%ds\n\tmovw %w3, %%ds\n\trep movsb\n\tpopw %%ds"
                 : "+S"(off), "+D"(dst), "+c"(n)
                 : "r"(seg)
                 : "memory");
}

void farput(uint32_t addr, const void *src, unsigned n)
{
    unsigned seg = addr >> 4, off = addr & 15;
    asm volatile("pushw %%es\n\tmovw %w3, %%es\n\trep movsb\n\tpopw %%es"
                 : "+S"(src), "+D"(off), "+c"(n)
                 : "r"(seg)
                 : "memory");
}

int farcmp(uint32_t addr, const void *src, unsigned n)
{
    unsigned seg = addr >> 4, off = addr & 15;
    bool same;
    asm volatile("pushw %%es\n\tmovw %w4, %%es\n\trepe cmpsb\n\tpopw %%es"
                 : "=@ccz"(same), "+S"(src), "+D"(off), "+c"(n)
                 : "r"(seg)
                 : "memory");
    return same ? 0 : 1;
}

// ---- break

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
