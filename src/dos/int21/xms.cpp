// Extended memory on DOS through the XMS driver: found through INT 2Fh,
// called far at the entry point it gives, blocks moved to and from near
// memory with function 0Bh. Version 3 drivers report and allocate past
// 64 MiB with 88h and 89h.
#include "dos/dos.h"

namespace {

// The offset comes first because lcallw takes a far pointer from memory in that order.
struct Far {
    uint16_t off, seg;
} entry;
bool v3;

#pragma pack(push, 1)
// Packed, srcoff sits at offset 6, right after the 4-byte len and the 2-byte srch; natural
// alignment would push it to 8 and the driver would misread the rest.
struct Move {
    uint32_t len;
    uint16_t srch;
    uint32_t srcoff; // handle 0: segment:offset
    uint16_t dsth;
    uint32_t dstoff;
};
#pragma pack(pop)

// One block shared by xmsput and xmsget: they fill both ends, then move sets the length and passes
// its address in SI, which the driver takes relative to DS.
Move mv;

uint16_t dataseg()
{
    uint16_t ds;
    asm("movw %%ds, %0" : "=r"(ds));
    return ds;
}

// AH = fn, with DX and BX in and out; AX back.
unsigned call(unsigned fn, unsigned &dx, unsigned &bx)
{
    unsigned ax = fn << 8;
    asm volatile("lcallw *%[e]"
                 : "+a"(ax), "+d"(dx), "+b"(bx)
                 : [e] "m"(entry)
                 : "cc", "memory");
    return ax & 0xFFFF;
}

bool move(unsigned n)
{
    mv.len = n;
    unsigned ax = 0x0B00;
    asm volatile("lcallw *%[e]"
                 : "+a"(ax)
                 : [e] "m"(entry), "S"(&mv)
                 : "bx", "dx", "cc", "memory");
    return (ax & 0xFFFF) == 1;
}

uint32_t nearaddr(const void *p)
{
    // With DS 1234h and a near offset of 0010h this gives 12340010h.
    return ((uint32_t)dataseg() << 16) | (uint16_t)(uintptr_t)p;
}

} // namespace

// Has to return true before any other call here, since they all jump through entry.
bool xmsinit()
{
    unsigned ax = 0x4300;
    asm volatile("int $0x2f" : "+a"(ax) : : "cc", "memory");
    if ((ax & 0xFF) != 0x80)
        return false;
    uint16_t es, bx;
    ax = 0x4310;
    // ES comes back holding the driver's segment, so it is copied out before the pop restores the
    // one compiled code relies on.
    asm volatile("pushw %%es\n\tint $0x2f\n\tmovw %%es, %1\n\tpopw %%es"
                 : "+a"(ax), "=r"(es), "=b"(bx)
                 : : "cc", "memory");
    entry.off = bx;
    entry.seg = es;
    if (!entry.seg)
        return false;
    unsigned dx = 0, b = 0;
    // The version comes back as BCD in AX: 0200h leaves v3 false, 0300h sets it.
    v3 = call(0x00, dx, b) >= 0x0300;
    return true;
}

uint32_t xmslargest()
{
    if (v3) {
        uint32_t eax = 0x8800, edx = 0, ebx = 0;
        asm volatile("lcallw *%[e]"
                     : "+a"(eax), "+d"(edx), "+b"(ebx)
                     : [e] "m"(entry)
                     : "ecx", "cc", "memory");
        // A nonzero BL is an error, and the older query below is tried instead.
        if ((ebx & 0xFF) == 0)
            return eax;
    }
    unsigned dx = 0, bx = 0;
    unsigned ax = call(0x08, dx, bx);
    return (bx & 0xFF) && ax == 0 ? 0 : ax;
}

uint16_t xmsalloc(uint32_t kib)
{
    // Sizes that fit 16 bits go through 09h even on a version 3 driver.
    if (v3 && kib > 0xFFFF) {
        uint32_t eax = 0x8900, edx = kib, ebx = 0;
        asm volatile("lcallw *%[e]"
                     : "+a"(eax), "+d"(edx), "+b"(ebx)
                     : [e] "m"(entry)
                     : "cc", "memory");
        return (eax & 0xFFFF) == 1 ? (uint16_t)edx : 0;
    }
    // Without 89h a larger request is cut to 65535 KiB, so the block can be smaller than asked.
    if (kib > 0xFFFF)
        kib = 0xFFFF;
    unsigned dx = (unsigned)kib, bx = 0;
    return call(0x09, dx, bx) == 1 ? (uint16_t)dx : 0;
}

bool xmsput(uint16_t h, uint32_t off, const void *src, unsigned n)
{
    mv.srch = 0;
    mv.srcoff = nearaddr(src);
    mv.dsth = h;
    mv.dstoff = off;
    return move(n);
}

bool xmsget(uint16_t h, uint32_t off, void *dst, unsigned n)
{
    mv.srch = h;
    mv.srcoff = off;
    mv.dsth = 0;
    mv.dstoff = nearaddr(dst);
    return move(n);
}

void xmsfree(uint16_t h)
{
    unsigned dx = h, bx = 0;
    call(0x0A, dx, bx);
}
