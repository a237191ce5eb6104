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
    {SCRIPT_FIRST, LN_FIRST},
    {SCRIPT_LATER, LN_LATER},
    {SCRIPT_KEPT, LN_KEPT},
    {SCRIPT_FILES, LN_SUMMARY},
    {SCRIPT_SIZE, LN_SUMMARY},
    {SCRIPT_KIB, LN_SUMMARY},
};

bool starts(const char *s, uint32_t n, const char *with)
{
    size_t w = strlen(with);
    return n >= w && memcmp(s, with, w) == 0;
}

// A name as kesp writes one: not empty, not "." nor "..", not ending in a
// dot or a blank (no layer hands the walk such a name).
bool plainname(const char *s, unsigned n)
{
    return n > 0 && s[n - 1] != '.' && s[n - 1] != ' ';
}

// The bytes of s[a, b) with every "%%" one '%', into out; -1 if too long.
int decode(const char *s, unsigned a, unsigned b, char *out, unsigned cap)
{
    unsigned n = 0;
    for (unsigned i = a; i < b; i++) {
        if (n + 1 >= cap)
            return -1;
        out[n++] = s[i];
        if (s[i] == '%')
            i++;
    }
    out[n] = '\0';
    return 0;
}

// Where the path that begins at a ends in the line s[0, n): a kept line
// may give its reason after it, in parentheses. A quoted path ends at its
// closing quote and an unquoted one, where paths with blanks are quoted, at
// its first blank; where nothing is quoted, before a last " (".
unsigned tokenend(const Line &l, const char *s, unsigned a, unsigned n)
{
    if (l.kind != LN_KEPT)
        return n;
    unsigned b = a;
    if (QUOTEPATHS && b < n && s[b] == '"') {
        for (b++; b < n && s[b] != '"'; b++) {
        }
        return b < n ? b + 1 : n;
    }
    if (QUOTEPATHS) {
        while (b < n && s[b] != ' ')
            b++;
        return b;
    }
    if (n == a || s[n - 1] != ')')
        return n;
    for (b = n - 1; b > a + 1; b--)
        if (s[b - 1] == ' ' && s[b] == '(')
            return b - 1;
    return n;
}

// A kept line's reason, s[b, n): blank, then words in parentheses that
// no interpreter acts on even in a comment.
bool plainreason(const char *s, unsigned b, unsigned n)
{
    if (b == n)
        return true;
    if (n - b < 4 || s[b] != ' ' || s[b + 1] != '(' || s[n - 1] != ')')
        return false;
    for (unsigned i = b + 2; i + 1 < n; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '|' || c == '%' || c == '"' ||
            c == '(' || c == ')')
            return false;
    }
    return true;
}

// s[0, n) without trailing blanks equals word, ASCII case aside.
bool isword(const char *s, unsigned n, const char *word)
{
    while (n && (s[n - 1] == ' ' || s[n - 1] == '\t'))
        n--;
    unsigned i = 0;
    for (; i < n && word[i]; i++)
        if (foldcase((unsigned char)s[i]) != word[i])
            return false;
    return i == n && !word[i];
}

// A comment of the user's own: rem in any case, alone or before a blank.
bool iscomment(const char *s, unsigned n)
{
    return n >= 3 && foldcase(s[0]) == 'r' && foldcase(s[1]) == 'e' && foldcase(s[2]) == 'm' &&
           (n == 3 || s[3] == ' ' || s[3] == '\t');
}

} // namespace

bool splitkept;

const char *parseline(Line &l, const char *s, unsigned n)
{
    uint32_t at = l.at;
    memset(&l, 0, sizeof l);
    l.at = at;
    l.len = (uint16_t)n;
    l.next = l.chain = -1;
    if (n == 0) {
        l.kind = LN_BLANK;
        return nullptr;
    }
    const Prefix *p = nullptr;
    for (const Prefix &q : prefixes)
        if (starts(s, n, q.text))
            p = &q;
    if (!p && iscomment(s, n)) {
        // COMMAND.COM redirects even in a comment: a file would be made.
        for (unsigned i = 0; i < n; i++)
            if (s[i] == '<' || s[i] == '>' || s[i] == '|')
                return "a comment with <, > or |, which COMMAND.COM acts on even there";
        l.kind = LN_USER;
        return nullptr;
    }
    if (!p && (isword(s, n, "@echo off") || isword(s, n, "echo off") || isword(s, n, "pause"))) {
        l.kind = LN_USER;
        return nullptr;
    }
    if (!p)
        return "not a line of a kesp script";
    l.kind = p->kind;
    if (l.kind == LN_SUMMARY)
        return nullptr;

    unsigned a = (unsigned)strlen(p->text), b = tokenend(l, s, a, n); // the path without its quotes
    if (!plainreason(s, b, n))
        return "a reason kesp would not write after a kept path";
    l.path = (uint16_t)a;
    bool quoted = QUOTEPATHS && b > a && s[a] == '"';
    if (quoted) {
        if (b - a < 2 || s[b - 1] != '"') {
            for (unsigned i = a + 1; i < b; i++)
                if (s[i] == '"')
                    return "text after the closing quote of a path";
            return "a quote that does not close";
        }
        a++;
        b--;
    }
    // Quotes exactly where kesp writes them: unquoted, a blank or a '&'
    // would make the interpreter split the command. A later copy so
    // written is kept, its line no script's to run; any other line refused.
    if (QUOTEPATHS && quoted != needsquote(s + a, b - a)) {
        if (quoted || l.kind != LN_LATER || !splitkept)
            return quoted ? "quotes kesp would not write" : "a path kesp would write in quotes";
        l.also |= LA_SPLIT;
    }
    if (b - a < 4 || !((s[a] | 0x20) >= 'a' && (s[a] | 0x20) <= 'z') || s[a + 1] != ':' ||
        s[a + 2] != '\\')
        return "a path that does not begin with a drive and its root";
    // The name follows the last separator; on DOS a 5Ch that is the second
    // byte of a double-byte character separates nothing (the host's UTF-8
    // has no such pair). kesp writes no empty name,
    // no "." or "..": a path with one could name a file twice.
    unsigned name = a + 3;
    for (unsigned i = name; i < b; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c == '"')
            return "a quote inside a path";
        if (!QUOTEPATHS && (c == '<' || c == '>' || c == '|' || c == '\r'))
            return "a path with <, >, | or a carriage return, which COMMAND.COM acts on even in a "
                   "comment";
        if (!QUOTEPATHS && l.kind == LN_LATER && splitbyte(c))
            l.also |= LA_SPLIT;
        if (c == '\0' || c == '/')
            return "a NUL byte or a '/' in a path";
        if (c == '%') {
            if (i + 1 >= b || s[i + 1] != '%')
                return "a '%' that is not doubled";
            i++;
        } else if (DBCS && islead(c) && i + 1 < b && istrail((unsigned char)s[i + 1])) {
            i++; // a pair: its second byte is no separator
        } else if (c == '\\') {
            if (!plainname(s + name, i - name))
                return "an empty name, or one ending in a dot or a blank, in a path";
            name = i + 1;
        }
    }
    if (name == b)
        return "a path without a file name";
    if (!plainname(s + name, b - name))
        return "an empty name, or one ending in a dot or a blank, in a path";
    if (b - a > 2 * PATHCAP)
        return "a path longer than kesp writes";
    l.name = (uint16_t)name;
    return nullptr;
}

unsigned pathend(const Line &l, const char *s)
{
    return tokenend(l, s, l.path, l.len);
}

unsigned nameend(const Line &l, const char *s)
{
    unsigned b = pathend(l, s);
    return QUOTEPATHS && s[l.path] == '"' ? b - 1u : b;
}

int decodepath(const Line &l, const char *s, char *out, unsigned cap)
{
    unsigned a = l.path;
    if (QUOTEPATHS && s[a] == '"')
        a++;
    return decode(s, a, nameend(l, s), out, cap);
}

int decodename(const Line &l, const char *s, char *out, unsigned cap)
{
    return decode(s, l.name, nameend(l, s), out, cap);
}

static_assert(sizeof SCRIPT_FIRST == sizeof SCRIPT_LATER, "the two heads are one length");

void sethead(const Line &l, char *s)
{
    if (l.also & LA_TURNED)
        memcpy(s, l.kind == LN_FIRST ? SCRIPT_FIRST : SCRIPT_LATER, sizeof SCRIPT_FIRST - 1);
}

void turn(Line &l)
{
    l.kind = l.kind == LN_FIRST ? LN_LATER : LN_FIRST;
    l.also ^= LA_TURNED;
}
