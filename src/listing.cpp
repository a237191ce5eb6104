// The script's listing lines: prefix, directory, separator, name.
#include <stdio.h>

#include "chars.h"
#include "kesp.h"

const char firstpfx[] = "rem del ";
const char duppfx[] = "    del ";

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

// Characters that make an interpreter that understands quoting split or
// reinterpret an unquoted path.
static bool needsquote(const char *s)
{
    for (; *s; s++)
        for (const char *q = " &()[]{}^=;!'+,`~"; *q; q++)
            if (*s == *q)
                return true;
    return false;
}

void listline(const char *prefix, const char *dir, const char *name)
{
    static char edir[2 * DIRCAP];
    static char ename[2 * NAMECAP];
    escape(edir, dir);
    escape(ename, name);
    const char *quote = QUOTEPATHS && (needsquote(dir) || needsquote(name)) ? "\"" : "";
    printf("%s%s%s%s%s%s\n", prefix, quote, edir, lastsep(dir) ? "" : "\\", ename, quote);
}
