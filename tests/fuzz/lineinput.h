// What the fuzz targets over listing lines share: the input's layout, what
// the layers can deliver as a directory and a name, and the line listline
// writes, caught in memory. Included by one translation unit of a target,
// compiled with KESP_SIM (DOS's form) or KESP_POSIX (the host's).
//
// Input: a byte whose bit 0 picks the prefix ("rem del " or "    del ") and,
// on DOS, whose other bits pick the drive letter; then the directory below
// the root, a NUL, and the name.
#ifndef KESP_FUZZ_LINEINPUT_H
#define KESP_FUZZ_LINEINPUT_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "kesp.h"

namespace {

#if defined(KESP_POSIX)
const bool hostform = true;
#else
const bool hostform = false;
#endif

std::string hex(const std::string &s)
{
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, " %02X", c);
        out += b;
    }
    return out;
}

bool lead(unsigned char c)
{
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

bool trail(unsigned char c)
{
    return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC);
}

// ---- what each layer can deliver

// A DOS 8.3 name: one to eight bytes, optionally a dot and one to three
// more, of the bytes DOS allows in names: upper-case letters, digits, the
// punctuation ! # $ % & ' ( ) - @ ^ _ ` { } ~, and bytes from 0x80 up, a
// Shift-JIS lead byte with a valid second byte.
bool dosname(const std::string &n)
{
    size_t base = 0, ext = 0;
    bool dot = false;
    for (size_t i = 0; i < n.size(); i++) {
        unsigned char c = n[i];
        size_t width = 1;
        if (c == '.') {
            if (dot || base == 0)
                return false;
            dot = true;
            continue;
        }
        if (lead(c)) {
            if (i + 1 >= n.size() || !trail((unsigned char)n[i + 1]))
                return false;
            width = 2;
        } else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80
                     || strchr("!#$%&'()-@^_`{}~", c))) {
            return false;
        }
        (dot ? ext : base) += width;
        i += width - 1;
    }
    return base >= 1 && base <= 8 && ext <= 3 && !(dot && ext == 0);
}

// A host name a batch script can carry (the layer marks the others system,
// so the walk never lists nor enters them).
bool hostname(const std::string &n)
{
    if (n.empty() || n.back() == ' ' || n.back() == '.')
        return false;
    for (unsigned char c : n)
        if (c < 0x20 || c == 0x7F || strchr("\"*/:<>?\\|", c))
            return false;
    return true;
}

// The directory below the root: names separated by backslashes (on DOS a
// backslash that is a second byte belongs to its character).
bool dirnames(const std::string &d)
{
    if (d.empty())
        return true;
    size_t start = 0;
    for (size_t i = 0; i <= d.size(); i++) {
        if (i < d.size() && !hostform && lead((unsigned char)d[i]) && i + 1 < d.size()) {
            i++;
            continue;
        }
        if (i == d.size() || d[i] == '\\') {
            std::string n = d.substr(start, i - start);
            if (!(hostform ? hostname(n) : dosname(n)))
                return false;
            start = i + 1;
        }
    }
    return true;
}

bool deliverable(const std::string &below, const std::string &name)
{
    if (hostform)
        // The walk names no hidden file; a path argument may start in a
        // hidden directory. The directory string holds the path whole.
        return below.size() + 3 <= DIRCAP - 2 && dirnames(below) && name.size() < NAMECAP
            && hostname(name) && name[0] != '.';
    return below.size() <= 63 && dirnames(below) && dosname(name);
}

struct LineInput {
    const char *prefix;
    std::string below; // the directory without drive and root
    std::string dir;   // as curdir writes it: "X:\\" and below
    std::string name;
};

// False for an input outside what listline is made for: a directory
// string and a name that fit their buffers.
bool takeinput(const uint8_t *data, size_t size, LineInput &in)
{
    if (size < 1)
        return false;
    in.prefix = data[0] & 1 ? duppfx : firstpfx;
    char drive = hostform ? 'Z' : char('A' + (data[0] >> 1) % 26);
    std::string rest((const char *)data + 1, size - 1);
    size_t nul = rest.find('\0');
    if (nul == std::string::npos)
        return false;
    in.below = rest.substr(0, nul);
    in.name = rest.substr(nul + 1);
    in.name.resize(strlen(in.name.c_str()));
    in.dir = std::string(1, drive) + ":\\" + in.below;
    return in.dir.size() < DIRCAP && in.name.size() < NAMECAP && !in.name.empty();
}

// The line listline writes, from standard output turned into memory.
std::string writeline(const LineInput &in)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&text, &len);
    FILE *saved = stdout;
    stdout = mem;
    listline(in.prefix, in.dir.c_str(), in.name.c_str());
    stdout = saved;
    fclose(mem);
    std::string line(text, len);
    free(text);
    return line;
}

} // namespace

#endif
