// RUN.COM, the DOSBox harness's launcher (test-only): runs a program with
// its standard output and standard error in files, then records its exit
// status, the current drive and every drive's current directory.
//
//     RUN JOBFILE
//
// JOBFILE holds five lines: the standard output file, the standard error
// file, the state file, the program, and its command tail (may be empty);
// then, for a program that reads keys, the keys to type at its polls and
// the answers to its questions (feed.h); then, to have one drive found
// without a diskette, its BIOS number (baddisk.h).
// The state file gets lines "status N", "free PARAGRAPHS" (the largest
// block free before the program starts), "current C" and "cwd C \DIR";
// with an XMS driver also "xmsfree KIB" and "xmsafter KIB", the largest
// extended memory block free before the program starts and after it ends
// (a block the program kept makes the second smaller), through the same
// driver layer the program uses.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dos/dos.h"
#include "dos/int21/call.h"
#include "baddisk.h"
#include "feed.h"

extern "C" uint32_t run_saved_esp; // EXEC may leave SS:SP anywhere
uint32_t run_saved_esp;

static int dosopen(const char *path, unsigned ax, unsigned cx)
{
    return int21cf(ax, cx, path) ? -1 : (int)(ax & 0xFFFF);
}

static int dosrw(unsigned fn, int h, void *buf, unsigned n)
{
    unsigned ax = fn << 8;
    return int21cf(ax, h, n, buf) ? -1 : (int)(ax & 0xFFFF);
}

static void dosclose(int h)
{
    unsigned ax = 0x3E00;
    int21b(ax, h);
}

static bool dup2(int h, int to)
{
    unsigned ax = 0x4600, cx = (unsigned)to;
    return !int21cfb(ax, h, cx);
}

static uint16_t codeseg()
{
    uint16_t cs;
    asm("movw %%cs, %0" : "=r"(cs));
    return cs;
}

#pragma pack(push, 1)
struct ExecBlock {
    uint16_t env; // 0: a copy of ours
    uint16_t tailoff, tailseg;
    uint16_t fcb1off, fcb1seg;
    uint16_t fcb2off, fcb2seg;
};
#pragma pack(pop)

static char job[600];
static char tail[130];
static unsigned char fcb[37]; // blank FCB for both FCB parameters
static ExecBlock blk;
static char state[700];

// Cuts the job into lines; returns the number found.
static int joblines(char **line, int max)
{
    int n = 0;
    char *p = job;
    while (n < max && *p) {
        line[n++] = p;
        while (*p && *p != '\r' && *p != '\n')
            p++;
        if (*p == '\r')
            *p++ = '\0';
        if (*p == '\n')
            *p++ = '\0';
    }
    return n;
}

static char *putnum(char *p, unsigned v)
{
    char d[8];
    int n = 0;
    do
        d[n++] = (char)('0' + v % 10);
    while (v /= 10);
    while (n)
        *p++ = d[--n];
    return p;
}

static char *putstr(char *p, const char *s)
{
    while (*s)
        *p++ = *s++;
    return p;
}

static void fail(const char *why)
{
    fputs("RUN: ", stderr);
    fputs(why, stderr);
    fputs("\n", stderr);
    exit(2);
}

int main(int argc, char **argv)
{
    if (argc != 2)
        fail("usage: RUN JOBFILE");
    int h = dosopen(argv[1], 0x3D00, 0);
    if (h < 0)
        fail("cannot open the job file");
    int n = dosrw(0x3F, h, job, sizeof job - 1);
    dosclose(h);
    if (n < 0)
        fail("cannot read the job file");
    job[n] = '\0';
    char *line[8] = {};
    if (joblines(line, 8) < 4)
        fail("job file: out, err, state, program, tail");
    if (!feedparse(line[5] ? line[5] : "", line[6] ? line[6] : ""))
        fail("job file: more keys than the feeder holds");
    const char *targs = line[4] ? line[4] : "";
    unsigned tlen = strlen(targs);
    if (tlen > 126)
        fail("command tail longer than 126 bytes");
    tail[0] = (char)tlen;
    memcpy(tail + 1, targs, tlen);
    tail[1 + tlen] = '\r';

    // The start-up has already shrunk our block, so EXEC has memory to give.

    int st = dosopen(line[2], 0x3C00, 0);
    if (st < 0)
        fail("cannot create the state file");
    int out = dosopen(line[0], 0x3C00, 0);
    int err = dosopen(line[1], 0x3C00, 0);
    if (out < 0 || err < 0)
        fail("cannot create the output files");
    fflush(stderr);
    if (!dup2(out, 1) || !dup2(err, 2))
        fail("cannot redirect handles 1 and 2");
    dosclose(out);
    dosclose(err);

    uint16_t cs = codeseg();
    memset(fcb + 1, ' ', 11);
    blk.env = 0;
    blk.tailoff = (uint16_t)(uintptr_t)tail;
    blk.tailseg = cs;
    blk.fcb1off = blk.fcb2off = (uint16_t)(uintptr_t)fcb;
    blk.fcb1seg = blk.fcb2seg = cs;

    // What the program will get: the largest free block, in paragraphs
    // (asking for 0FFFFh fails and reports it).
    unsigned freeparas = 0xFFFF;
    {
        unsigned fax = 0x4800; // the carry unread, so no clc
        asm volatile("int $0x21" : "+a"(fax), "+b"(freeparas) : : "cc", "memory");
    }

    bool xms = xmsinit();
    uint32_t xmsbefore = xms ? xmslargest() : 0;

    if (line[7] && line[7][0] >= '0' && line[7][0] <= '9')
        baddisk((unsigned)(line[7][0] - '0'));
    feedstart();
    unsigned ax = 0x4B00;
    uint8_t cf;
    asm volatile("pushl %%ebp\n\t"
                 "pushw %%ds\n\t"
                 "pushw %%es\n\t"
                 "movl %%esp, %%cs:run_saved_esp\n\t"
                 "clc\n\t"
                 "int $0x21\n\t"
                 "movw %%cs, %%bx\n\t"
                 "movw %%bx, %%ss\n\t"
                 "movl %%cs:run_saved_esp, %%esp\n\t"
                 "popw %%es\n\t"
                 "popw %%ds\n\t"
                 "popl %%ebp\n\t"
                 "setc %%cl"
                 : "+a"(ax), "=c"(cf)
                 : "d"(line[3]), "b"(&blk)
                 : "esi", "edi", "memory", "cc");
    feedstop(); // back before anything else: the hooks live in this program
    baddiskoff();
    // The output files closed here, not by DOS at our exit (feed.cpp's exit
    // hook says why).
    dosclose(1);
    dosclose(2);

    char *p = state;
    if (cf) {
        p = putstr(p, "error exec ");
        p = putnum(p, ax & 0xFFFF);
        p = putstr(p, "\r\n");
    } else {
        unsigned code = 0x4D00;
        int21(code);
        p = putstr(p, "status ");
        p = putnum(p, code & 0xFF);
        p = putstr(p, "\r\nexittype ");
        p = putnum(p, (code >> 8) & 0xFF);
        p = putstr(p, "\r\n");
    }
    p = putstr(p, "free ");
    p = putnum(p, freeparas);
    p = putstr(p, "\r\n");
    if (xms) {
        p = putstr(p, "xmsfree ");
        p = putnum(p, xmsbefore);
        p = putstr(p, "\r\nxmsafter ");
        p = putnum(p, xmslargest());
        p = putstr(p, "\r\n");
    }
    unsigned drive = 0x1900;
    int21(drive);
    p = putstr(p, "current ");
    *p++ = (char)('A' + (drive & 0xFF));
    p = putstr(p, "\r\n");
    for (unsigned d = 1; d <= 26; d++) {
        // A drive that stands for another on one physical drive (B: of a
        // single floppy): asking for its directory would have DOS ask for
        // the diskette to be swapped.
        unsigned map = 0x440E, mbx = d; // CX and DX taken as lost
        bool mcf;
        asm volatile("clc\n\tint $0x21" : "=@ccc"(mcf), "+a"(map), "+b"(mbx) : : "cx", "dx", "memory");
        if (!mcf && (map & 0xFF) != 0 && (map & 0xFF) != d)
            continue;
        char dir[65];
        unsigned dax = 0x4700;
        bool dcf;
        asm volatile("clc\n\tint $0x21"
                     : "=@ccc"(dcf), "+a"(dax)
                     : "d"(d), "S"(dir)
                     : "memory");
        if (dcf)
            continue;
        dir[64] = '\0';
        p = putstr(p, "cwd ");
        *p++ = (char)('A' + d - 1);
        p = putstr(p, " \\");
        p = putstr(p, dir);
        p = putstr(p, "\r\n");
    }
    dosrw(0x40, st, state, (unsigned)(p - state));
    dosclose(st);
    return 0;
}
