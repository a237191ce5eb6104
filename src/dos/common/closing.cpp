// kesp's closing lines: the directories not walked, and the entries passed
// by, counted by kind as the walk's file scans meet them.
#include "dos/common/closing.h"

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

unsigned long long counts[PASS_KINDS];
std::string firsts[PASS_KINDS]; // the first path of each kind of name

// 1234567 as "1,234,567".
std::string grouped(unsigned long long n)
{
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

// A path as a terminal may be given it: a control byte as \xHH.
std::string shown(const std::string &path)
{
    std::string out;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7F) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += (char)c;
        }
    }
    return out;
}

// "30 hidden", "1 link", "2 with names a script cannot carry (the first: P)".
std::string part(uint8_t kind)
{
    static const char *const words[PASS_KINDS][2] = {
        {"", ""},
        {"hidden", "hidden"},
        {"system", "system"},
        {"link", "links"},
        {"device", "devices"},
        {"other entry", "other entries"},
        {"with a name a script cannot carry", "with names a script cannot carry"},
        {"read-only", "read-only"},
        {"hidden", "hidden"},
        {"system", "system"},
        {"with a name a script cannot carry", "with names a script cannot carry"},
    };
    unsigned long long n = counts[kind];
    std::string s = grouped(n) + " " + words[kind][n != 1];
    if (passnamed(kind))
        s += (n == 1 ? " (" : " (the first: ") + shown(firsts[kind]) + ")";
    return s;
}

// The kinds from first to last, and the line's clause of them.
std::string clause(const uint8_t *kinds, size_t nkinds, const char *one, const char *many)
{
    unsigned long long total = 0;
    for (size_t i = 0; i < nkinds; i++)
        total += counts[kinds[i]];
    if (!total)
        return std::string();
    std::string s = grouped(total) + " " + (total == 1 ? one : many) + ": ";
    const char *sep = "";
    for (size_t i = 0; i < nkinds; i++)
        if (counts[kinds[i]]) {
            s += sep + part(kinds[i]);
            sep = ", ";
        }
    return s;
}

} // namespace

bool passby(uint8_t kind)
{
    if (kind == PASS_NONE || kind >= PASS_KINDS)
        return false;
    return counts[kind]++ == 0 && passnamed(kind);
}

void passfirst(uint8_t kind, const char *dir, const char *name, char sep)
{
    firsts[kind] = dir;
    if (firsts[kind].empty() || firsts[kind].back() != sep)
        firsts[kind] += sep;
    firsts[kind] += name;
}

void passsay()
{
    static const uint8_t files[] = {PASS_RDONLY, PASS_HIDDEN, PASS_SYSTEM, PASS_NAME,
                                    PASS_LINK,   PASS_DEVICE, PASS_OTHER};
    static const uint8_t dirs[] = {PASS_HIDDENDIR, PASS_SYSTEMDIR, PASS_NAMEDIR};
    std::string f = clause(files, sizeof files, "file passed by", "files passed by");
    std::string d = clause(dirs, sizeof dirs, "directory not walked", "directories not walked");
    if (f.empty() && d.empty())
        return;
    std::string line = "kesp: " + f + (f.empty() || d.empty() ? "" : "; ") + d + "\n";
    fputs(line.c_str(), stderr);
}

void shutsay(unsigned long n, const char *first)
{
    if (n == 1)
        fprintf(stderr, "kesp: 1 directory could not be read and was not walked: %s\n", first);
    else if (n)
        fprintf(stderr, "kesp: %lu directories could not be read and were not walked; the first: %s\n",
                n, first);
}
