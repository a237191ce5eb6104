// The DOS registry store over a far block that the test owns and checks:
// long chains, keys that differ in one field, and a block that runs out.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "registry.h"
#include "store/store.h"

#define FARBLOCK_PARAS 0x1000 // 64 KiB
#include "farblock.h"

namespace {

SearchRec rec(const char *name, uint32_t size, uint16_t date = 0x1421, uint16_t time = 0)
{
    SearchRec r;
    memset(&r, 0, sizeof r);
    memcpy(r.name, name, std::min(strlen(name), sizeof r.name - 1)); // the rest stays NUL
    r.size = size;
    r.date = date;
    r.time = time;
    return r;
}

std::string fname(int i)
{
    char buf[16];
    snprintf(buf, sizeof buf, "F%05d.TXT", i);
    return buf;
}

} // namespace

// The tests share the one store and run in order; each uses names of its own.
TEST(farstore, thousands_of_names_in_1024_chains)
{
    dref d1 = diradd("C:\\ONE");
    dref d2 = diradd("C:\\TWO\\DEEPER");
    ASSERT_NE(d1, 0);
    ASSERT_NE(d2, 0);
    const int N = 1500; // more than 1024: every chain may hold several
    for (int i = 0; i < N; i++) {
        SearchRec r = rec(fname(i).c_str(), (uint32_t)i);
        ASSERT_EQ(entfind(&r), 0) << i;
        ASSERT_NE(entadd(&r, i % 2 ? d2 : d1), 0) << i;
    }
    for (int i = 0; i < N; i++) {
        SearchRec r = rec(fname(i).c_str(), (uint32_t)i);
        eref e = entfind(&r);
        ASSERT_NE(e, 0) << i;
        EXPECT_EQ(entdir(e), i % 2 ? d2 : d1) << i;
    }
    EXPECT_EQ(farblock::grabs, 1);
    EXPECT_STREQ(dirtext(d2), "C:\\TWO\\DEEPER");
    EXPECT_STREQ(dirtext(d1), "C:\\ONE");
    EXPECT_EQ(dirfind("C:\\ONE"), d1);
    EXPECT_EQ(dirfind("C:\\TWO\\DEEPER"), d2);
    EXPECT_EQ(dirfind("C:\\TWO"), 0);
    EXPECT_EQ(dirfind("C:\\ONE\\"), 0);
}

TEST(farstore, every_key_field_counts)
{
    dref d = diradd("C:\\KEYS");
    SearchRec base = rec("ABCDEFGH.TXT", 70000, 0x2A21, 0x6000);
    ASSERT_EQ(entfind(&base), 0);
    eref e = entadd(&base, d);
    ASSERT_NE(e, 0);
    SearchRec other[] = {
        rec("ABCDEFGH.TX", 70000, 0x2A21, 0x6000),  // a prefix of the name
        rec("ABCDEFGH.TXU", 70000, 0x2A21, 0x6000), // last of 12 bytes
        rec("abcdefgh.txt", 70000, 0x2A21, 0x6000), // case
        rec("ABCDEFGH.TXT", 70000 + 65536, 0x2A21, 0x6000),
        rec("ABCDEFGH.TXT", 70000, 0x2A22, 0x6000),
        rec("ABCDEFGH.TXT", 70000, 0x2A21, 0x6001),
    };
    for (SearchRec &r : other)
        EXPECT_EQ(entfind(&r), 0) << r.name << " " << r.size << " " << r.date << " " << r.time;
    SearchRec again = rec("ABCDEFGH.TXT", 70000, 0x2A21, 0x6000);
    EXPECT_EQ(entfind(&again), e);
    EXPECT_TRUE(entreport(e));
    EXPECT_FALSE(entreport(e));
    EXPECT_EQ(entfind(&again), e); // the flag is no part of the key
}

TEST(farstore, reported_marks_survive_their_chain_growing)
{
    // Four names of one chain; the first and third are reported while they
    // are the chain's tail, before the next one is linked behind them.
    std::vector<std::string> chain;
    unsigned bucket = namehash("M00000.DAT", 1024);
    for (int i = 0; chain.size() < 4; i++) {
        char n[16];
        snprintf(n, sizeof n, "M%05d.DAT", i);
        if (namehash(n, 1024) == bucket)
            chain.push_back(n);
    }
    dref d = diradd("C:\\MARKS");
    std::vector<eref> refs;
    for (size_t i = 0; i < chain.size(); i++) {
        SearchRec r = rec(chain[i].c_str(), 9);
        ASSERT_EQ(entfind(&r), 0) << chain[i];
        refs.push_back(entadd(&r, d));
        ASSERT_NE(refs.back(), 0);
        if (i % 2 == 0) {
            EXPECT_TRUE(entreport(refs.back()));
        }
    }
    for (size_t i = 0; i < chain.size(); i++) {
        SearchRec r = rec(chain[i].c_str(), 9);
        EXPECT_EQ(entfind(&r), refs[i]) << chain[i];
        EXPECT_EQ(entdir(refs[i]), d);
        EXPECT_EQ(entreport(refs[i]), i % 2 == 1) << chain[i];
    }
}

TEST(farstore, runs_out_without_touching_memory_past_the_block)
{
    // The block fills from both ends; every entry still found afterwards.
    std::vector<std::string> names;
    unsigned strings = 3; // the earlier tests' directories
    for (int i = 0;; i++) {
        if (i % 100 == 0) {
            if (!diradd(("C:\\FILL\\D" + std::to_string(i)).c_str()))
                break;
            strings++;
        }
        std::string n = "G" + fname(i).substr(1);
        SearchRec r = rec(n.c_str(), 1);
        ASSERT_EQ(entfind(&r), 0);
        if (!entadd(&r, 1))
            break;
        names.push_back(n);
    }
    // 64 KiB at 24 bytes an entry, less one or two paragraphs a directory
    // string: nothing is wasted beyond what one more entry would need.
    size_t entries = 1500 + 1 + 4 + names.size();
    EXPECT_LE(entries * 24 + strings * 16, 65536u);
    EXPECT_GT(entries * 24 + strings * 32 + 24, 65536u);
    SearchRec more = rec("LAST.TXT", 1);
    EXPECT_EQ(entfind(&more), 0);
    EXPECT_EQ(entadd(&more, 1), 0);
    // Under 24 bytes are left: room for one directory string at most.
    int last = 0;
    while (diradd("C:\\X"))
        last++;
    EXPECT_LE(last, 1);
    EXPECT_EQ(entadd(&more, 1), 0);
    for (const std::string &n : names) {
        SearchRec r = rec(n.c_str(), 1);
        ASSERT_NE(entfind(&r), 0) << n;
    }
    SearchRec first = rec(fname(0).c_str(), 0);
    EXPECT_NE(entfind(&first), 0);
}

// No XMS driver here: the store above is the conventional one.
bool xmsinit() { return false; }
uint32_t xmslargest() { return 0; }
uint16_t xmsalloc(uint32_t) { return 0; }
bool xmsput(uint16_t, uint32_t, const void *, unsigned) { return false; }
bool xmsget(uint16_t, uint32_t, void *, unsigned) { return false; }
void xmsfree(uint16_t) {}
void quit(int) { ADD_FAILURE() << "quit without a driver"; abort(); }
