// C++ start-up of a .COM program: the command tail into argc/argv, main,
// exit through INT 21h 4Ch; and the string functions.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dos/int21/call.h"

extern "C" unsigned char __psp_tail[]; // PSP 80h: length, text, CR

// Entry of a .COM program: CS = DS = ES = SS = the PSP's segment, IP = 100h.
// Checks that the block DOS gave is large enough, moves the stack to the
// end of the image's heap, shrinks the block to that end (4Ah) so that
// the rest is free for far memory, clears .bss and calls the C++ start-up,
// which never returns.
asm(R"(
        .pushsection .text.entry, "ax", @progbits
        .code16
        .globl  _start
_start:
        cld
        movw    %cs, %ax
        movw    2, %bx                  # PSP 02h: first segment past our block
        subw    %ax, %bx
        cmpw    $__prog_paras, %bx
        jb      1f
        cli
        movl    $__stack_top, %esp      # upper half zero: the code addresses with ESP
        sti
        movw    $__prog_paras, %bx      # ES = the PSP: our block
        movb    $0x4a, %ah
        int     $0x21
        xorl    %ebp, %ebp
        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb
        calll   __dosrt_start
1:      movw    $2f, %dx
        movb    $0x09, %ah
        int     $0x21
        movw    $0x4c01, %ax
        int     $0x21
2:      .ascii  "Not enough memory.\r\n$"
        .code16gcc
        .popsection
)");

int main(int argc, char **argv);

// The tail's splitter, kept static here: MAXARGS and splitargs.
#include "tail.cpp"

extern "C" [[noreturn]] void __dosrt_start()
{
    // Copied first: the default DTA lies on top of it.
    static char tail[128];
    unsigned len = __psp_tail[0];
    if (len > 126)
        len = 126;
    unsigned n = 0;
    for (; n < len && __psp_tail[1 + n] != '\r'; n++)
        tail[n] = (char)__psp_tail[1 + n];
    tail[n] = '\0';

    static char name[] = "KESP";
    static char *argv[MAXARGS + 2];
    argv[0] = name;
    int argc = splitargs(tail, argv, 1);
    exit(main(argc, argv));
}

static void (*atexits[4])();
static unsigned natexits;

extern "C" int atexit(void (*fn)())
{
    if (natexits == sizeof atexits / sizeof atexits[0])
        return -1;
    atexits[natexits++] = fn;
    return 0;
}

extern "C" void exit(int status)
{
    // What outlives the program (an extended memory block) is given back
    // on every way out, the break handler's too.
    while (natexits)
        atexits[--natexits]();
    fflush(stdout);
    fflush(stderr);
    unsigned ax = 0x4C00 | (status & 0xFF);
    int21(ax);
    __builtin_unreachable();
}

extern "C" size_t strlen(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

extern "C" int strcmp(const char *a, const char *b)
{
    const unsigned char *p = (const unsigned char *)a, *q = (const unsigned char *)b;
    while (*p && *p == *q)
        p++, q++;
    return *p - *q;
}

extern "C" void *memcpy(void *dst, const void *src, size_t n)
{
    char *d = (char *)dst;
    const char *s = (const char *)src;
    while (n--)
        *d++ = *s++;
    return dst;
}

extern "C" void *memmove(void *dst, const void *src, size_t n)
{
    char *d = (char *)dst;
    const char *s = (const char *)src;
    if (d < s) {
        while (n--)
            *d++ = *s++;
    } else {
        while (n--)
            d[n] = s[n];
    }
    return dst;
}

extern "C" void *memset(void *dst, int c, size_t n)
{
    char *d = (char *)dst;
    while (n--)
        *d++ = (char)c;
    return dst;
}

extern "C" int memcmp(const void *a, const void *b, size_t n)
{
    const unsigned char *p = (const unsigned char *)a, *q = (const unsigned char *)b;
    for (; n; n--, p++, q++)
        if (*p != *q)
            return *p - *q;
    return 0;
}
