// The DOS registry store over a fake XMS driver the test owns and checks:
// moves of even lengths inside the block only, hundreds of thousands of
// entries in chains keyed by the whole key, a block that fills, and a
// driver error that ends the run with the block given back.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "registry.h"
#include "store/store.h"

#define FARBLOCK_PARAS 0x8000 // 512 KiB of conventional memory for the heads
#include "farblock.h"

namespace {

const uint32_t XMSKIB = 16 * 1024;
std::vector<uint8_t> emb;
bool allocated, freed;
long failafter = -1; // moves until the driver fails
long moves;

bool move(uint16_t h, uint32_t off, unsigned n)
{
    EXPECT_EQ(h, 7);
    EXPECT_TRUE(allocated && !freed);
    EXPECT_EQ(n % 2, 0u) << "odd move";
    EXPECT_GT(n, 0u);
    EXPECT_LE(off + n, emb.size()) << "move past the block";
    moves++;
    return failafter < 0 || moves < failafter;
}

struct Quit {};

SearchRec rec(const std::string &name, uint32_t size, uint16_t date = 0x1421)
{
    SearchRec r;
    memset(&r, 0, sizeof r);
    memcpy(r.name, name.data(), std::min(name.size(), sizeof r.name - 1));
    r.size = size;
    r.date = date;
    return r;
}

} // namespace

bool xmsinit() { return true; }
uint32_t xmslargest() { return XMSKIB; }
uint16_t xmsalloc(uint32_t kib)
{
    EXPECT_FALSE(allocated);
    allocated = true;
    emb.assign(size_t(kib) * 1024, 0x5A);
    return 7;
}
bool xmsput(uint16_t h, uint32_t off, const void *src, unsigned n)
{
    if (!move(h, off, n))
        return false;
    memcpy(emb.data() + off, src, n);
    return true;
}
bool xmsget(uint16_t h, uint32_t off, void *dst, unsigned n)
{
    if (!move(h, off, n))
        return false;
    memcpy(dst, emb.data() + off, n);
    return true;
}
void xmsfree(uint16_t h)
{
    EXPECT_EQ(h, 7);
    EXPECT_FALSE(freed) << "freed twice";
    freed = true;
}
void quit(int code)
{
    EXPECT_EQ(code, 1);
    throw Quit();
}

// In order, one store: many files, then a full block, then a broken driver.
TEST(xmsstore, hundreds_of_thousands_of_files_with_few_moves_each)
{
    dref d1 = diradd("C:\\ONE");
    dref d2 = diradd("C:\\TWO\\DEEPER");
    ASSERT_TRUE(allocated);
    ASSERT_NE(d1, 0u);
    ASSERT_NE(d2, d1);
    // One name in many sizes, and many names: the chains take the whole key.
    const int N = 300000;
    auto key = [](int i) { return rec(i % 2 ? "README.TXT" : "F" + std::to_string(i), i, 0x1421); };
    moves = 0;
    for (int i = 0; i < N; i++) {
        SearchRec r = key(i);
        ASSERT_EQ(entfind(&r), 0u) << i;
        ASSERT_NE(entadd(&r, i % 3 ? d2 : d1), 0u) << i;
    }
    // A new file costs its chain's reads and one write: the heads fill the
    // conventional block, so chains stay short.
    EXPECT_LT(moves, 4L * N) << moves;
    for (int i = 0; i < N; i += 7) {
        SearchRec r = key(i);
        eref e = entfind(&r);
        ASSERT_NE(e, 0u) << i;
        EXPECT_EQ(entdir(e), i % 3 ? d2 : d1) << i;
    }
    SearchRec r = key(12345);
    eref e = entfind(&r);
    EXPECT_TRUE(entreport(e));
    EXPECT_FALSE(entreport(e));
    EXPECT_EQ(entfind(&r), e); // the flag is no part of the key
    SearchRec other = rec("README.TXT", 12345, 0x1422);
    EXPECT_EQ(entfind(&other), 0u);
    EXPECT_STREQ(dirtext(d2), "C:\\TWO\\DEEPER");
    EXPECT_STREQ(dirtext(d1), "C:\\ONE");
    EXPECT_EQ(dirfind("C:\\ONE"), d1);
    EXPECT_EQ(dirfind("C:\\TWO\\DEEPER"), d2);
    EXPECT_EQ(dirfind("C:\\TWO"), 0u);
}

TEST(xmsstore, a_full_block_refuses_and_keeps_what_it_has)
{
    int added = 0;
    for (;; added++) {
        SearchRec r = rec("G" + std::to_string(added), 1);
        if (!entadd(&r, 1))
            break;
    }
    EXPECT_GT(added, 200000);
    SearchRec first = rec("G0", 1);
    EXPECT_NE(entfind(&first), 0u);
    EXPECT_EQ(diradd(std::string(60, 'X').c_str()), 0u);
}

TEST(xmsstore, a_driver_error_ends_the_run_with_the_block_freed)
{
    failafter = moves + 1;
    SearchRec r = rec("F10", 10);
    EXPECT_THROW(entfind(&r), Quit);
    EXPECT_TRUE(freed);
}
