// Byte-level text helpers shared by the directory changer, the listing lines
// and the suspend prompt.
#ifndef KESP_CHARS_H
#define KESP_CHARS_H

// First byte of a Shift-JIS double-byte character.
inline bool islead(unsigned char c)
{
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

// Second byte of a Shift-JIS double-byte character.
inline bool istrail(unsigned char c)
{
    return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC);
}

// True when the string ends in a backslash that separates names. Scanned
// from the start, so that the second byte of a double-byte character is
// never taken for a backslash, nor for a lead byte.
inline bool lastsep(const char *s)
{
    const unsigned char *p = (const unsigned char *)s;
    bool sep = false;
    while (*p) {
        if (islead(*p) && p[1]) {
            sep = false;
            p += 2;
        } else {
            sep = *p == '\\';
            p++;
        }
    }
    return sep;
}

// Characters that make an interpreter that understands quoting split or
// reinterpret an unquoted path: a path with one is written in quotes.
inline bool needsquote(const char *s, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        for (const char *q = " &()[]{}^=;!'+,`~"; *q; q++)
            if (s[i] == *q)
                return true;
    return false;
}

// Folds ASCII A to Z only: drive letters and prompt answers.
inline int foldcase(int c)
{
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

#endif
