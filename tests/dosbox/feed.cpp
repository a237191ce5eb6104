// RUN.COM's key feeder: the hooks in assembly (they run on the program's
// stack, with its DS, so they touch only their own data through CS) and
// their set-up. An answer FFFFh is a break at that read: DOSBox takes none
// from a typed Ctrl-C, so the hook does what DOS does. The INT 21h hook
// also closes the program's handles 1 and 2 at its exit (4Ch).
#include "feed.h"

#include <stdint.h>

#include "dos/int21/call.h"

enum { MAXKEYS = 16 }; // keys and answers each: RUN.COM's memory is the program's less

extern "C" {
uint16_t feed_polls;                  // key polls so far
uint16_t feed_next;                   // byte offset of the next schedule entry
uint16_t feed_sched[2 * MAXKEYS + 2]; // poll, key word; poll 0 ends
uint16_t feed_ans;                    // byte offset of the next answer
uint16_t feed_answers[MAXKEYS + 1];   // key words; 0 ends
uint8_t feed_waiting;                 // the program reads an answer
uint8_t feed_typed;                   // answers come from the keyboard: say "R" at each read
uint8_t feed_delay;
uint32_t feed_old21, feed_old1c;      // offset, then segment
extern char feed_int21[], feed_int1c[];
}

asm(R"(
        .pushsection .text, "ax", @progbits
        .code16
        .globl  feed_int21, feed_int1c
feed_int21:
        cmpb    $0x06, %ah
        jne     1f
        cmpb    $0xFF, %dl
        jne     4f
        incw    %cs:feed_polls
        pushw   %ax
        pushw   %cx
        pushw   %si
2:      movw    %cs:feed_next, %si
        movw    %cs:feed_sched(%si), %ax
        testw   %ax, %ax
        jz      3f
        cmpw    %cs:feed_polls, %ax
        jne     3f
        movw    %cs:feed_sched+2(%si), %cx
        testb   %ch, %ch
        jz      10f
        movb    $0x05, %ah
        int     $0x16
9:      addw    $4, %cs:feed_next
        jmp     2b
        # A gate: "P" on COM1 asks the machine's keyboard for CL keys, and
        # the poll waits, interrupts on, until the BIOS buffer holds them.
10:     movb    $'P', %al
        call    feed_com1
        xorb    %ch, %ch
        sti
12:     pushw   %ds
        movw    $0x40, %ax
        movw    %ax, %ds
        movw    0x1C, %ax
        subw    0x1A, %ax
        jae     13f
        addw    0x82, %ax
        subw    0x80, %ax
13:     popw    %ds
        shrw    $1, %ax
        cmpw    %cx, %ax
        jae     9b
        hlt
        jmp     12b
3:      popw    %si
        popw    %cx
        popw    %ax
        jmp     4f
1:      cmpb    $0x4C, %ah
        jne     14f
        # The program's exit: its standard output and error closed first,
        # by plain closes. DOSBox-X stamps a written file on its close with
        # a DOS call of its own, which crashes it when made from the exit.
        pushw   %ax
        pushw   %bx
        movw    $1, %bx
        movb    $0x3E, %ah
        int     $0x21
        movw    $2, %bx
        movb    $0x3E, %ah
        int     $0x21
        popw    %bx
        popw    %ax
        jmp     4f
14:     cmpb    $0x0C, %ah
        jne     4f
        cmpb    $0, %cs:feed_typed
        jne     15f
        pushw   %si
        movw    %cs:feed_ans, %si
        cmpw    $0xFFFF, %cs:feed_answers(%si)
        popw    %si
        jne     8f
        # A break at this read, taken as DOS takes one: "^C" on standard
        # error, then INT 23h; a handler that returns lets the read go on.
        addw    $2, %cs:feed_ans
        pushw   %ax
        pushw   %bx
        pushw   %cx
        pushw   %dx
        pushw   %ds
        movw    %cs, %ax
        movw    %ax, %ds
        movw    $0x4000, %ax
        movw    $2, %bx
        movw    $4, %cx
        movw    $feed_ctrlc, %dx
        int     $0x21
        popw    %ds
        popw    %dx
        popw    %cx
        popw    %bx
        popw    %ax
        int     $0x23
8:      movb    $1, %cs:feed_waiting
        movb    $3, %cs:feed_delay      # ticks: DOS empties the buffer first
4:      ljmp    *%cs:feed_old21
        # Answers typed at the machine's keyboard: the type-ahead emptied
        # here, "R" on COM1, then the read itself (AL's function), so that
        # a key typed once the "R" is out is the one read.
15:     pushw   %ax
16:     movb    $0x01, %ah
        int     $0x16
        jz      17f
        movb    $0x00, %ah
        int     $0x16
        jmp     16b
17:     movb    $'R', %al
        call    feed_com1
        popw    %ax
        movb    %al, %ah
        jmp     4b

        # AL out on COM1, once its transmitter is empty.
feed_com1:
        pushw   %dx
        pushw   %ax
        movw    $0x3FD, %dx
19:     inb     %dx, %al
        testb   $0x20, %al
        jz      19b
        popw    %ax
        movw    $0x3F8, %dx
        outb    %al, %dx
        popw    %dx
        ret

feed_int1c:
        cmpb    $0, %cs:feed_waiting
        je      5f
        decb    %cs:feed_delay
        jnz     5f
        pushw   %ax
        pushw   %cx
        pushw   %si
        movb    $0x01, %ah
        int     $0x16
        jnz     6f
        movb    $0, %cs:feed_waiting
        movw    %cs:feed_ans, %si
        movw    %cs:feed_answers(%si), %cx
        jcxz    7f
        movb    $0x05, %ah
        int     $0x16
        addw    $2, %cs:feed_ans
        jmp     7f
6:      movb    $1, %cs:feed_delay      # not yet empty: the next tick
7:      popw    %si
        popw    %cx
        popw    %ax
5:      ljmp    *%cs:feed_old1c

feed_ctrlc:
        .ascii  "^C\r\n"
        .code16gcc
        .popsection
)");

namespace {

bool hooked;

unsigned hexword(const char *&p)
{
    unsigned v = 0;
    for (int i = 0; i < 4; i++, p++) {
        char c = *p;
        v = v * 16 + (unsigned)(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
}

unsigned number(const char *&p)
{
    unsigned v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (unsigned)(*p++ - '0');
    return v;
}

void typekey(unsigned key)
{
    unsigned ax = 0x0500, cx = key;
    asm volatile("int $0x16" : "+a"(ax), "+c"(cx) : : "cc", "memory");
}

uint32_t getvec(unsigned n)
{
    unsigned ax = 0x3500 | n, bx;
    uint16_t es;
    asm volatile("pushw %%es\n\tint $0x21\n\tmovw %%es, %1\n\tpopw %%es"
                 : "+a"(ax), "=r"(es), "=b"(bx) : : "cc", "memory");
    return ((uint32_t)es << 16) | (bx & 0xFFFF);
}

// DS is ours: the handler's offset is in our segment.
void setvec(unsigned n, uint16_t off)
{
    unsigned ax = 0x2500 | n;
    int21(ax, off);
}

// Another segment's handler: DS for the call only.
void setfar(unsigned n, uint32_t vec)
{
    unsigned ax = 0x2500 | n;
    asm volatile("pushw %%ds\n\tmovw %2, %%ds\n\tint $0x21\n\tpopw %%ds"
                 : "+a"(ax) : "d"(vec & 0xFFFF), "r"((uint16_t)(vec >> 16)) : "cc", "memory");
}

} // namespace

bool feedparse(const char *keys, const char *answers)
{
    unsigned n = 0;
    for (const char *p = keys; *p;) {
        if (*p == ' ') {
            p++;
            continue;
        }
        if (n == MAXKEYS)
            return false;
        feed_sched[2 * n] = (uint16_t)number(p);
        if (*p++ != ':')
            return false;
        feed_sched[2 * n + 1] = (uint16_t)hexword(p);
        n++;
    }
    feed_sched[2 * n] = 0;
    n = 0;
    if (*answers == 'R') { // typed answers
        feed_typed = 1;
        answers++;
    }
    for (const char *p = answers; *p;) {
        if (*p == ' ') {
            p++;
            continue;
        }
        if (n == MAXKEYS)
            return false;
        feed_answers[n++] = (uint16_t)hexword(p);
    }
    feed_answers[n] = 0;
    return true;
}

void feedstart()
{
    while (feed_sched[feed_next / 2] == 1 && feed_sched[feed_next / 2 + 1] >> 8) {
        typekey(feed_sched[feed_next / 2 + 1]);
        feed_next += 4;
    }
    feed_polls = 0;
    feed_old21 = getvec(0x21);
    feed_old1c = getvec(0x1C);
    setvec(0x1C, (uint16_t)(uintptr_t)feed_int1c);
    setvec(0x21, (uint16_t)(uintptr_t)feed_int21);
    hooked = true;
}

void feedstop()
{
    if (!hooked)
        return;
    setfar(0x21, feed_old21);
    setfar(0x1C, feed_old1c);
    hooked = false;
}
