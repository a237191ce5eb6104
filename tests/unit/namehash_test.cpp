#include <gtest/gtest.h>

#include "registry.h"

// Reference: the same recurrence written out with explicit 16-bit wrapping.
static unsigned slowhash(const char *s, unsigned n)
{
    unsigned h = 0;
    for (; *s; s++)
        h = (h * 13 + 17 + (unsigned)(int)(signed char)*s) & 0xFFFF;
    return h & (n - 1);
}

TEST(namehash, known_values)
{
    EXPECT_EQ(namehash("", 1024), 0u);
    EXPECT_EQ(namehash("A", 1024), 82u);                  // 17 + 65
    EXPECT_EQ(namehash("\x81", 65536), 65536u - 110);     // 17 - 127 = -110
    EXPECT_EQ(namehash("AB", 65536), 82u * 13 + 17 + 66); // 1149
}

TEST(namehash, wraps_at_16_bits_and_masks_low_bits)
{
    // Long names overflow the accumulator many times over.
    const char *names[] = {"README.TXT", "COMMAND.COM", "\x82\x5C\x82\xA0.DAT",
                           "ZZZZZZZZ.ZZZ", "\xFC\xFC\xFC\xFC\xFC\xFC\xFC\xFC.\xFC\xFC\xFC"};
    for (const char *s : names) {
        EXPECT_EQ(namehash(s, 65536), slowhash(s, 65536)) << s;
        EXPECT_EQ(namehash(s, 1024), slowhash(s, 65536) & 1023) << s;
        EXPECT_LT(namehash(s, 1024), 1024u);
    }
}
