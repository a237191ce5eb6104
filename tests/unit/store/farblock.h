// The far memory a DOS store test gives the store: one block of
// FARBLOCK_PARAS paragraphs at segment 3000h, filled with A5h, which
// fargrab hands out (counting the calls in farblock::grabs). Every far
// access must lie inside it. A test defines FARBLOCK_PARAS, then includes
// this file once.
#ifndef KESP_TESTS_FARBLOCK_H
#define KESP_TESTS_FARBLOCK_H

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "dos/dos.h"

namespace farblock {

const uint16_t SEG = 0x3000;
std::vector<uint8_t> bytes(size_t(FARBLOCK_PARAS) * 16, 0xA5);
int grabs;

uint8_t *at(uint32_t addr, unsigned n)
{
    uint32_t start = uint32_t(SEG) << 4;
    if (addr < start || addr - start + n > bytes.size() || n == 0) {
        ADD_FAILURE() << "far access outside the block: " << addr << "+" << n;
        static uint8_t junk[256];
        return junk;
    }
    return bytes.data() + (addr - start);
}

} // namespace farblock

uint16_t fargrab(uint16_t *paras)
{
    farblock::grabs++;
    *paras = FARBLOCK_PARAS;
    return farblock::SEG;
}
void farget(uint32_t addr, void *dst, unsigned n) { memcpy(dst, farblock::at(addr, n), n); }
void farput(uint32_t addr, const void *src, unsigned n) { memcpy(farblock::at(addr, n), src, n); }
int farcmp(uint32_t addr, const void *src, unsigned n) { return memcmp(farblock::at(addr, n), src, n) != 0; }

#endif
