#include <gtest/gtest.h>

#include <string>

#include "linebuf.h"

namespace {

// A file on a disk with room for `room` bytes, that can be cut.
struct Disk {
    std::string file;
    size_t room;
    bool failed = false;
    int puts = 0;

    unsigned put(const char *p, unsigned n)
    {
        puts++;
        size_t take = n < room - file.size() ? n : room - file.size();
        file.append(p, take);
        return (unsigned)take;
    }
    void cut(unsigned n)
    {
        ASSERT_LE(n, file.size());
        file.resize(file.size() - n);
    }
};

// Feeds text through a buffer of cap bytes, as a stream does: a flush when
// the buffer is full, and one at the end.
std::string through(const std::string &text, size_t room, unsigned cap, bool *failed)
{
    Disk d{"", room};
    std::string buf(cap, '\0');
    unsigned len = 0;
    for (char c : text) {
        if (len == cap)
            len = flushlines(&buf[0], len, d);
        if (len == cap)
            ADD_FAILURE() << "a line longer than the buffer";
        else
            buf[len++] = c;
    }
    len = flushlines(&buf[0], len, d);
    *failed = d.failed;
    return d.file;
}

// The longest prefix of text that ends a line and fits in room bytes.
std::string wholeprefix(const std::string &text, size_t room)
{
    size_t end = text.rfind('\n', room ? room - 1 : std::string::npos);
    return room == 0 || end == std::string::npos ? "" : text.substr(0, end + 1);
}

} // namespace

TEST(flushlines, keepsthelinenotyetended)
{
    Disk d{"", 1000};
    char buf[] = "rem del A\n    del B\n    del C";
    unsigned rest = flushlines(buf, sizeof buf - 1, d);
    EXPECT_EQ(d.file, "rem del A\n    del B\n");
    ASSERT_EQ(rest, 9u);
    EXPECT_EQ(std::string(buf, rest), "    del C");
    EXPECT_FALSE(d.failed);

    // Nothing ended yet: nothing is written at all.
    rest = flushlines(buf, rest, d);
    EXPECT_EQ(rest, 9u);
    EXPECT_EQ(d.puts, 1);
}

// Every room from none to more than the script, through buffers of several
// sizes: the file is exactly the whole lines that fit, cut back where the
// disk filled inside a line, and the stream fails exactly when the script
// did not fit.
TEST(flushlines, fulldiskleaveswholelines)
{
    std::string script;
    for (int i = 0; i < 40; i++)
        script += (i % 3 ? "    del Z:\\W\\D" : "rem del Z:\\W\\D") + std::to_string(i * 7919) +
                  "\\FILE.TXT\n";
    script += "\nrem File(s)          40       to         14\n";
    for (unsigned cap : {64u, 100u, 512u})
        for (size_t room = 0; room <= script.size() + 1; room++) {
            bool failed;
            std::string file = through(script, room, cap, &failed);
            ASSERT_EQ(failed, room < script.size()) << "cap " << cap << " room " << room;
            ASSERT_EQ(file, failed ? wholeprefix(script, room) : script)
                << "cap " << cap << " room " << room;
        }
}

TEST(flushlines, nothingafterafailure)
{
    Disk d{"", 5};
    char a[] = "rem del A\n";
    EXPECT_EQ(flushlines(a, 10, d), 0u);
    EXPECT_TRUE(d.failed);
    EXPECT_EQ(d.file, "");
    char b[] = "X\n";
    flushlines(b, 2, d);
    EXPECT_EQ(d.file, "");
    EXPECT_EQ(d.puts, 1);
}
