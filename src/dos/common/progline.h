// The progress line's timing and text, the same on POSIX and Windows: when
// it shows, what its counts say and how the directory is cut to fit.
#ifndef KESP_DOS_COMMON_PROGLINE_H
#define KESP_DOS_COMMON_PROGLINE_H

#include <stddef.h>
#include <stdio.h>

#include <type_traits>

const long long PROGFIRST = 1000; // ms from the start to the first line
const long long PROGEVERY = 250;  // ms between lines

// dir as the terminal may show it in at most room columns. unit(p, left)
// gives the length in code units of the printable character at p, or 0
// for a unit the terminal should not be given as it is, which becomes
// '?'. A character past ASCII counts two columns (it may be a wide one),
// and a path too long ends in "...".
template <class S, class Unit> S progfit(const S &dir, unsigned room, Unit unit)
{
    typedef typename std::make_unsigned<typename S::value_type>::type U;
    S out;
    unsigned cols = 0;
    size_t cut = 0;       // out's length when it last had room for "..." after it
    unsigned cutcols = 0; // its columns then
    for (size_t i = 0; i < dir.size();) {
        size_t n = unit(dir.data() + i, dir.size() - i);
        unsigned w = n && (U)dir[i] >= 0x80 ? 2 : 1;
        if (cols + w + 3 <= room) {
            cut = out.size() + (n ? n : 1);
            cutcols = cols + w;
        }
        if (cols + w > room) {
            out.resize(cut);
            cols = cutcols;
            out.append(cols + 3 <= room ? 3 : room - cols, '.');
            return out;
        }
        if (n)
            out.append(dir, i, n);
        else
            out += '?';
        cols += w;
        i += n ? n : 1;
    }
    return out;
}

// The line for room columns: "kesp: N files, M later copies, " and as
// much of dir as fits after it.
template <class S, class Unit>
S progtext(unsigned long long files, long long dups, const S &dir, unsigned room, Unit unit)
{
    char head[96];
    int n = snprintf(head, sizeof head, "kesp: %llu file%s, %lld later cop%s, ", files,
                     files == 1 ? "" : "s", dups, dups == 1 ? "y" : "ies");
    unsigned len = n < 0 ? 0 : (unsigned)n;
    if (len >= room)
        return S(head, head + room);
    return S(head, head + len) + progfit(dir, room - len, unit);
}

#endif
