// The reasons for the later copies that no group took, worked out from
// what the script names and what is there now; and one word for a script
// written on DOS or Windows, whose drives this system does not have.
#include <errno.h>
#include <stdio.h>

#include <unordered_map>

#include "run/run.h"

namespace {

// Each name's first copies met so far, by a hash of the name: whether one
// of them is missing (a collision only changes the words of a reason).
std::unordered_map<uint64_t, bool> firstnames;

uint64_t namekey(const char *s, unsigned n)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned i = 0; i < n; i++)
        h = (h ^ (unsigned char)s[i]) * 0x100000001b3ull;
    return h;
}

// A line's path on this system's one drive, Z: (quoted or not).
bool ourdrive(const Line &l, const char *text)
{
    char d = text[l.path + (text[l.path] == 0x22)];
    return d == 'Z' || d == 'z';
}

// Why a later copy that no group took is kept.
} // namespace

std::string alone(uint32_t i, const Line &l, const char *text)
{
    // What the act would meet first: a link on the way, or no file.
    std::string p;
    Held h;
    if (!ourdrive(l, text))
        return "on a drive this system does not have";
    int err = hostof(i, p) ? openheld(p.c_str(), h) : ENOENT;
    closeheld(h);
    freshdirs();
    if (err)
        return openwhy(err);
    unsigned end = nameend(l, text);
    std::string name(text + l.name, end - l.name);
    if (l.flags & LF_SHARED) {
        // The line the file's other name is on (markshared's partner); back
        // along the earlier partners to the first line that names it.
        int32_t o = l.chain, first = o;
        Line ol;
        while (first >= 0) {
            lineget((uint32_t)first, ol);
            if (ol.kind != LN_LATER || ol.chain < 0 || ol.chain >= first)
                break;
            first = ol.chain;
        }
        if (first >= 0 && (uint32_t)first < i && ol.kind == LN_FIRST) {
            static char other[LINECAP + 1];
            linetext(ol, other);
            if (name == std::string(other + ol.name, nameend(ol, other) - ol.name))
                return "an alias of its first copy";
        }
        return "the same file as line " + std::to_string(o + 1);
    }
    // A first copy of its name gone: that is the likelier one.
    auto it = firstnames.find(namekey(name.data(), (unsigned)name.size()));
    if (it == firstnames.end() || it->second)
        return "the first copy is missing";
    return "changed: no longer the size, date or time of its first copy";
}

void firstmet(const Line &l, const char *text)
{
    bool &missing = firstnames[namekey(text + l.name, nameend(l, text) - l.name)];
    missing = missing || !(l.flags & LF_FOUND);
}

// Lines whose drive is not this system's Z:, as in a script written on DOS
// or Windows: one word for all of them.
void otherdrives()
{
    static char buf[LINECAP + 1];
    uint32_t n = 0;
    char drive = 0;
    for (uint32_t i = 0; i < nlines; i++) {
        Line l;
        lineget(i, l);
        if (l.kind != LN_LATER)
            continue;
        linetext(l, buf);
        if (!ourdrive(l, buf)) {
            n++;
            drive = drive ? drive : buf[l.path + (buf[l.path] == 0x22)];
        }
    }
    if (n)
        fprintf(stderr,
                "kesprun: %lu later copies are on drives this system does not have (%c: the "
                "first): here the host's / is Z:, its one drive. They are kept.\n",
                (unsigned long)n, drive);
}
