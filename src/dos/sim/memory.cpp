// The program's memory: its near heap, whose allocations a case can make
// fail (malloc and calloc are wrapped at link time), and the far block it
// takes from DOS, outside which every access is a fault.
#include <cstring>

#include "dos/sim/machine.h"

using namespace sim;

long long sim::heapleft = -1;

extern "C" void *__real_malloc(size_t size);
extern "C" void *__real_calloc(size_t count, size_t size);

static bool heapgrant()
{
    if (heapleft < 0)
        return true;
    if (heapleft == 0)
        return false;
    --heapleft;
    return true;
}

extern "C" void *__wrap_malloc(size_t size)
{
    return heapgrant() ? __real_malloc(size) : nullptr;
}

extern "C" void *__wrap_calloc(size_t count, size_t size)
{
    return heapgrant() ? __real_calloc(count, size) : nullptr;
}

// The block the program may take from DOS, at a fixed segment.
static const uint16_t FARSEG = 0x2000;

uint16_t fargrab(uint16_t *paras)
{
    breakcheck();
    if (M->fargrabbed)
        M->fault("far memory taken twice");
    M->fargrabbed = true;
    *paras = (uint16_t)M->farparas;
    if (!M->farparas)
        return 0;
    M->farblock.assign(size_t(M->farparas) * 16, 0xA5); // DOS does not clear it
    return FARSEG;
}

static uint8_t *farbytes(uint32_t addr, unsigned n)
{
    uint32_t start = uint32_t(FARSEG) << 4;
    if (!M->fargrabbed || n == 0 || addr < start || addr - start + n > M->farblock.size())
        M->fault("far access outside the block: " + std::to_string(addr) + "+" +
                 std::to_string(n));
    return M->farblock.data() + (addr - start);
}

void farget(uint32_t addr, void *dst, unsigned n)
{
    std::memcpy(dst, farbytes(addr, n), n);
}

void farput(uint32_t addr, const void *src, unsigned n)
{
    std::memcpy(farbytes(addr, n), src, n);
}

int farcmp(uint32_t addr, const void *src, unsigned n)
{
    return std::memcmp(farbytes(addr, n), src, n) != 0;
}
