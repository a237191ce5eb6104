// The command tail's splitter; included by crt.cpp (see tail.h).
#include "tail.h"

// Splits the tail in place: blanks (space, tab) separate words; a double
// quote starts or ends a quoted stretch in which blanks are kept; the
// quotes themselves are dropped. No backslash escapes: DOS paths end in
// backslashes.
static int splitargs(char *s, char **argv, int argc)
{
    while (*s && argc < MAXARGS) {
        while (*s == ' ' || *s == '\t')
            s++;
        if (!*s)
            break;
        argv[argc++] = s;
        char *out = s;
        bool quoted = false;
        for (; *s; s++) {
            if (*s == '"')
                quoted = !quoted;
            else if (!quoted && (*s == ' ' || *s == '\t'))
                break;
            else
                *out++ = *s;
        }
        if (*s)
            s++;
        *out = '\0';
    }
    argv[argc] = nullptr;
    return argc;
}
