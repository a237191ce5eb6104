// The lines of a script exactly as kesp's listing lines and summary write
// them: a prefix, then the path (in double quotes where the build quotes),
// every '%' doubled.
#include <string.h>

#include "chars.h"
#include "chk/chk.h"

namespace {

struct Prefix {
    const char *text;
    uint8_t kind;
};

const Prefix prefixes[] = {
    {"rem del ", LN_FIRST},
    {"    del ", LN_LATER},
    {"rem kept ", LN_KEPT},
    {"rem File(s)  ", LN_SUMMARY},
    {"rem Size     ", LN_SUMMARY},
    {"rem            (", LN_SUMMARY},
};

bool starts(const char *s, uint32_t n, const char *with)
{
    size_t w = strlen(with);
    return n >= w && memcmp(s, with, w) == 0;
}

} // namespace

const char *parseline(Line &l, uint32_t at, uint32_t end)
{
    memset(&l, 0, sizeof l);
    l.at = at;
    l.first = l.next = l.chain = -1;
    if (end > at && text[end - 1] == '\r') // a script written on DOS
        end--;
    const char *s = text + at;
    uint32_t n = end - at;
    if (n == 0) {
        l.kind = LN_BLANK;
        return nullptr;
    }
    const Prefix *p = nullptr;
    for (const Prefix &q : prefixes)
        if (starts(s, n, q.text))
            p = &q;
    if (!p)
        return "not a line of a kesp script";
    l.kind = p->kind;
    if (l.kind == LN_SUMMARY)
        return nullptr;

    uint32_t from = at + (uint32_t)strlen(p->text);
    l.path = from;
    l.len = end - from;
    uint32_t a = from, b = end; // the path without its quotes
    if (QUOTEPATHS && b > a && text[a] == '"') {
        if (b - a < 2 || text[b - 1] != '"')
            return "a quote that does not close";
        a++;
        b--;
    }
    if (b - a < 4 || !((text[a] | 0x20) >= 'a' && (text[a] | 0x20) <= 'z') ||
        text[a + 1] != ':' || text[a + 2] != '\\')
        return "a path that does not begin with a drive and its root";
    // The name follows the last separator; a 5Ch that is the second byte of
    // a double-byte character separates nothing.
    uint32_t name = a + 3;
    for (uint32_t i = a; i < b; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c == '"')
            return "a quote inside a path";
        if (c == '%') {
            if (i + 1 >= b || text[i + 1] != '%')
                return "a '%' that is not doubled";
            i++;
        } else if (islead(c) && i + 1 < b) {
            i++;
        } else if (c == '\\') {
            name = i + 1;
        }
    }
    if (name == b)
        return "a path without a file name";
    l.name = name;
    l.nlen = b - name;
    return nullptr;
}

int decodepath(const Line &l, char *out, unsigned cap)
{
    uint32_t a = l.path, b = l.path + l.len;
    if (QUOTEPATHS && text[a] == '"') {
        a++;
        b--;
    }
    unsigned n = 0;
    for (uint32_t i = a; i < b; i++) {
        if (n + 1 >= cap)
            return -1;
        out[n++] = text[i];
        if (text[i] == '%')
            i++; // "%%" is one '%'
    }
    out[n] = '\0';
    return 0;
}
