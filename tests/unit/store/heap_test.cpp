// The host registry store: its tables grow many times over, and a name
// that a hundred thousand files share still finds each one exactly.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "store/store.h"

namespace {

SearchRec rec(const std::string &name, uint64_t size, uint16_t date = 0x5021, uint16_t time = 0)
{
    SearchRec r;
    memset(&r, 0, sizeof r);
    memcpy(r.name, name.c_str(), name.size() + 1);
    r.size = size;
    r.date = date;
    r.time = time;
    return r;
}

} // namespace

TEST(hoststore, one_name_many_sizes_across_growth)
{
    dref d = diradd("Z:\\srv\\app");
    ASSERT_NE(d, nullptr);
    const uint64_t N = 100000;
    for (uint64_t i = 0; i < N; i++) {
        SearchRec r = rec("package.json", i * 3);
        ASSERT_EQ(entfind(&r), nullptr) << i;
        ASSERT_NE(entadd(&r, d), nullptr) << i;
    }
    for (uint64_t i = 0; i < N; i++) {
        SearchRec r = rec("package.json", i * 3);
        eref e = entfind(&r);
        ASSERT_NE(e, nullptr) << i;
        EXPECT_EQ(entdir(e), d);
        SearchRec miss = rec("package.json", i * 3 + 1);
        ASSERT_EQ(entfind(&miss), nullptr) << i;
    }
}

TEST(hoststore, long_names_and_every_key_field)
{
    dref d = diradd("Z:\\home\\u");
    std::string longname(255, 'n');
    SearchRec base = rec(longname, 5ull << 32, 0x5A21, 0x7000);
    ASSERT_EQ(entfind(&base), nullptr);
    eref e = entadd(&base, d);
    SearchRec other[] = {
        rec(longname.substr(0, 254), 5ull << 32, 0x5A21, 0x7000),
        rec(longname.substr(0, 254) + "m", 5ull << 32, 0x5A21, 0x7000),
        rec(longname, 5, 0x5A21, 0x7000), // equal in the low 32 bits
        rec(longname, 5ull << 32, 0x5A22, 0x7000),
        rec(longname, 5ull << 32, 0x5A21, 0x7001),
    };
    for (SearchRec &r : other)
        EXPECT_EQ(entfind(&r), nullptr) << r.size << " " << r.date << " " << r.time;
    SearchRec again = rec(longname, 5ull << 32, 0x5A21, 0x7000);
    EXPECT_EQ(entfind(&again), e);
    EXPECT_TRUE(entreport(e));
    EXPECT_FALSE(entreport(e));
}

TEST(hoststore, directories_by_whole_string)
{
    const int N = 50000;
    std::vector<dref> made;
    for (int i = 0; i < N; i++) {
        std::string s = "Z:\\t\\d" + std::to_string(i);
        ASSERT_EQ(dirfind(s.c_str()), nullptr);
        made.push_back(diradd(s.c_str()));
    }
    for (int i = 0; i < N; i++) {
        std::string s = "Z:\\t\\d" + std::to_string(i);
        ASSERT_EQ(dirfind(s.c_str()), made[i]);
        ASSERT_STREQ(dirtext(made[i]), s.c_str());
    }
    EXPECT_EQ(dirfind("Z:\\t\\d"), nullptr);
}

// The layer's hashes, taken where a directory was read, find what the
// store's own find: before and after the tables grow, and a hint given
// for another record is not used. A reported mark leaves the directory be.
TEST(hoststore, hinted_lookups_across_growth)
{
    dref d1 = diradd("Z:\\h\\one");
    dref d2 = diradd("Z:\\h\\two");
    const uint64_t N = 60000;
    auto hinted = [](const SearchRec &r) {
        enthint(&r, entkey(r.name, r.size, r.date, r.time));
        return entfind(&r);
    };
    std::vector<eref> made;
    for (uint64_t i = 0; i < N; i++) {
        SearchRec r = rec("h" + std::to_string(i % 700) + ".txt", i, 0x5021, (uint16_t)(i % 3));
        ASSERT_EQ(hinted(r), nullptr) << i;
        made.push_back(entadd(&r, i % 2 ? d2 : d1));
        ASSERT_NE(made.back(), nullptr) << i;
        if (i % 5 == 0) {
            EXPECT_TRUE(entreport(made.back()));
        }
    }
    for (uint64_t i = 0; i < N; i++) {
        SearchRec r = rec("h" + std::to_string(i % 700) + ".txt", i, 0x5021, (uint16_t)(i % 3));
        ASSERT_EQ(hinted(r), made[i]) << i;
        ASSERT_EQ(entfind(&r), made[i]) << i;
        EXPECT_EQ(entdir(made[i]), i % 2 ? d2 : d1) << i;
        EXPECT_EQ(entreport(made[i]), i % 5 != 0) << i;
    }
    SearchRec r = rec("h1.txt", 1, 0x5021, 1), other = r;
    enthint(&other, 12345); // another record's hint
    EXPECT_EQ(entfind(&r), made[1]);
}

// Files and directory strings taken in turn, names of every length from
// 1 to 255 bytes: the table of files grows many times while both kinds
// fill arenas, and every entry is found again in its directory, none twice.
TEST(hoststore, files_and_directories_in_turn_across_growth)
{
    const int N = 120000;
    std::vector<dref> dirs;
    std::vector<eref> made;
    for (int i = 0; i < N; i++) {
        if (i % 3 == 0) {
            std::string s = "Z:\\m\\" + std::string(1 + i % 200, 'd') + std::to_string(i);
            ASSERT_EQ(dirfind(s.c_str()), nullptr) << i;
            dirs.push_back(diradd(s.c_str()));
            ASSERT_NE(dirs.back(), nullptr) << i;
        }
        std::string name = std::to_string(i) + std::string((size_t)(i % 255), 'f');
        name.resize(1 + i % 255);
        SearchRec r = rec(name, (uint64_t)i, 0x5021, (uint16_t)(i / 255));
        ASSERT_EQ(entfind(&r), nullptr) << i;
        made.push_back(entadd(&r, dirs.back()));
        ASSERT_NE(made.back(), nullptr) << i;
    }
    for (int i = 0; i < N; i++) {
        std::string name = std::to_string(i) + std::string((size_t)(i % 255), 'f');
        name.resize(1 + i % 255);
        SearchRec r = rec(name, (uint64_t)i, 0x5021, (uint16_t)(i / 255));
        ASSERT_EQ(entfind(&r), made[i]) << i;
        EXPECT_EQ(entdir(made[i]), dirs[(size_t)i / 3]) << i;
    }
}
