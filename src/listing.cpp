// The script's listing lines: prefix, directory, separator, name.
#include <stdio.h>
#include <string.h>

#include "chars.h"
#include "kesp.h"
#include "script.h"

// The longest line the script can hold: prefix, quotes, the directory and
// the name with every byte a doubled '%', separator, CR LF.
constexpr unsigned LONGEST = 8 + 2 + 2 * (DIRCAP - 1) + 1 + 2 * (NAMECAP - 1) + 2;
static_assert(LONGEST <= OUTCAP, "a listing line fits the output buffer whole");

const char firstpfx[] = SCRIPT_FIRST;
const char duppfx[] = SCRIPT_LATER;

// Copies s with every '%' doubled, so that the batch interpreter reads it
// as a literal '%' instead of expanding a variable.
static void escape(char *out, const char *s)
{
    for (; *s; s++) {
        if (*s == '%')
            *out++ = '%';
        *out++ = *s;
    }
    *out = '\0';
}

void listline(const char *prefix, const char *dir, const char *name)
{
    static char edir[2 * DIRCAP];
    static char ename[2 * NAMECAP];
    escape(edir, dir);
    escape(ename, name);
    const char *quote = QUOTEPATHS && (needsquote(dir, strlen(dir)) || needsquote(name, strlen(name))) ? "\"" : "";
    printf("%s%s%s%s%s%s\n", prefix, quote, edir, lastsep(dir) ? "" : "\\", ename, quote);
    outcheck();
}
