// What the fixture reader's files share: a directive line, the bad-fixture
// exit and the parsers of its words.
#ifndef KESP_DOS_SIM_FIXTURE_H
#define KESP_DOS_SIM_FIXTURE_H

#include <string>
#include <vector>

namespace sim {

struct Line {
    int number;
    std::vector<std::string> words;
};

// A fixture that does not follow the format: the message, status 98.
[[noreturn]] void bad(int line, const std::string &message);

std::string unescape(const std::string &text);
bool decimal(const std::string &text, unsigned long long max, unsigned long long &value);
bool hexnumber(const std::string &text, size_t digits, unsigned &value);
bool field(const std::string &text, size_t at, size_t width, unsigned &value);
int driveword(const Line &l, const std::string &word);

// entry.cpp: a d or f line, and a file block's file with its bytes.
void addentry(const Line &l);
void addblock(int line, const std::string &path, const std::string &data);
void addmount(const Line &l);

// xms.cpp: an xms or xmsfail line, and the check once all are read.
void xmsline(const Line &l);
void xmsdone(int line);

} // namespace sim

#endif
