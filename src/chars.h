// Byte-level text helpers shared by the directory changer, the listing lines
// and the suspend prompt.
#ifndef KESP_CHARS_H
#define KESP_CHARS_H

#include <stdint.h>

#if defined(KESP_WIN)
// First byte of a double-byte character of the script's code page: the
// layer's, decided at start.
bool islead(unsigned char c);
#elif defined(KESP_POSIX)
// UTF-8 has no double-byte character whose second byte is a backslash (a
// byte of a multi-byte character is never below 80h): every byte stands
// alone as far as separators go.
inline bool islead(unsigned char) { return false; }
#else
// First byte of a Shift-JIS double-byte character.
inline bool islead(unsigned char c)
{
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}
#endif

#if defined(KESP_WIN)
// Second byte of a double-byte character: any byte after a lead byte, as
// Windows steps through such text.
inline bool istrail(unsigned char c)
{
    return c != 0;
}
#else
// Second byte of a Shift-JIS double-byte character.
inline bool istrail(unsigned char c)
{
    return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC);
}
#endif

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
constexpr const char QUOTED[] = " &()[]{}^=;!'+,`~";

// Those characters as bits of two 64-bit words, one test a character.
constexpr uint64_t quotebits(unsigned half)
{
    uint64_t bits = 0;
    for (const char *q = QUOTED; *q; q++)
        if ((unsigned)*q / 64 == half)
            bits |= 1ull << ((unsigned)*q % 64);
    return bits;
}

inline bool needsquote(const char *s, unsigned n)
{
    constexpr uint64_t bits[2] = {quotebits(0), quotebits(1)};
    for (unsigned i = 0; i < n; i++) {
        unsigned c = (unsigned char)s[i];
        if (c < 128 && (bits[c / 64] >> (c % 64) & 1))
            return true;
    }
    return false;
}

// A name that a CMD-style interpreter takes for a device whatever its
// extension: CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, and the
// console's CONIN$ and CONOUT$, in any case, blanks before the dot ignored.
inline bool isdevice(const char *name)
{
    unsigned n = 0;
    while (name[n] && name[n] != '.')
        n++;
    while (n > 0 && name[n - 1] == ' ')
        n--;
    char base[8];
    if (n < 3 || n > 7)
        return false;
    for (unsigned i = 0; i < n; i++)
        base[i] = (char)(name[i] >= 'a' && name[i] <= 'z' ? name[i] - 'a' + 'A' : name[i]);
    base[n] = '\0';
    static const char *const names[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char *d : names) {
        unsigned i = 0;
        while (d[i] && d[i] == base[i])
            i++;
        if (!d[i] && !base[i])
            return true;
    }
    return n == 4 && base[3] >= '1' && base[3] <= '9' &&
           ((base[0] == 'C' && base[1] == 'O' && base[2] == 'M') ||
            (base[0] == 'L' && base[1] == 'P' && base[2] == 'T'));
}

// A byte that ends an argument of COMMAND.COM, which has no quotes, or
// makes it a switch or a redirection: blanks and control bytes, " , / ; <
// = > |. A name holding one cannot stand in a script line: DEL would act
// on other files. Bytes 20h to 3Fh as the bits of one word.
enum : uint32_t {
    SPLIT20 = 1u << (' ' - 32) | 1u << ('"' - 32) | 1u << (',' - 32) | 1u << ('/' - 32) |
              1u << (';' - 32) | 1u << ('<' - 32) | 1u << ('=' - 32) | 1u << ('>' - 32),
};

inline bool splitbyte(unsigned char c)
{
    return c < ' ' || c == '|' || (c < 64 && c >= ' ' && (SPLIT20 >> (c - 32) & 1));
}

inline bool splitname(const char *s)
{
    for (; *s; s++)
        if (splitbyte((unsigned char)*s))
            return true;
    return false;
}

// Folds ASCII A to Z only: drive letters and prompt answers.
inline int foldcase(int c)
{
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

#endif
