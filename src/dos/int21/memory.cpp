// Far memory over INT 21h: the largest block DOS grants (48h), and its
// bytes reached through a segment register.
#include "dos/dos.h"
#include "dos/int21/call.h"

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
