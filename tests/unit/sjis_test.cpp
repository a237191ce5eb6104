#include <gtest/gtest.h>

#include "chars.h"

TEST(lastsep, table)
{
    struct {
        const char *s;
        bool sep;
    } cases[] = {
        {"", false},
        {"\\", true},
        {"C:\\", true},
        {"C:\\WORK", false},
        {"C:\\WORK\\", true},
        {"\x82\x5C", false},           // one character, second byte 0x5C
        {"C:\\\x82\x5C", false},
        {"C:\\\x82\x5C\\", true},
        {"\x82\x9F\\", true},          // trail byte in the lead range, then a real backslash
        {"A\x9F\\", false},            // 0x9F leads here, so the backslash is its trail
        {"\x82\x9F\x9F\x5C", false},
        {"\xE0\x40\xFC\x5C", false},
        {"\x80\\", true},              // 0x80 and 0xA0 to 0xDF lead nothing
        {"\xA0\\", true},
        {"\x81", false},               // a lone lead byte at the end
    };
    for (auto &c : cases)
        EXPECT_EQ(lastsep(c.s), c.sep) << testing::PrintToString(c.s);
}

TEST(chars, foldcase_ascii_only)
{
    EXPECT_EQ(foldcase('Y'), 'y');
    EXPECT_EQ(foldcase('A'), 'a');
    EXPECT_EQ(foldcase('Z'), 'z');
    EXPECT_EQ(foldcase('y'), 'y');
    EXPECT_EQ(foldcase('@'), '@');
    EXPECT_EQ(foldcase('['), '[');
    EXPECT_EQ(foldcase(0xC4), 0xC4);
    EXPECT_EQ(foldcase('\r'), '\r');
}
