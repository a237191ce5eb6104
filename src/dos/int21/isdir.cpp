// Telling a directory by its path on DOS, for kespchk's word on a script
// it cannot open: DOS's open (3Dh) refuses a directory as "access denied",
// as it does a file it may not read, and a root or a path ending in a
// separator as not found.
#include "dos/int21/isdir.h"

#include <string.h>

#include "chars.h"
#include "dos/dos.h"

bool namesdir(const char *path)
{
    static SearchRec rec;
    static char buf[132];
    size_t n = strlen(path);
    if (n == 0 || n + 5 > sizeof buf)
        return false;
    for (size_t i = 0; i < n; i++)
        if (path[i] == '*' || path[i] == '?')
            return false; // a pattern names no one entry
    if (dtaset(&rec))
        return false;
    const uint8_t all = ATTR_DIR | ATTR_HIDDEN | ATTR_SYSTEM;
    if (dtafirst(path, all) == 0 && (rec.attr & ATTR_DIR))
        return true;
    // "C:\", "C:", "WORK\", "..": the entries in it, "." first below a root.
    memcpy(buf, path, n + 1);
    size_t dots = 0;
    while (dots < 2 && dots < n && path[n - 1 - dots] == '.')
        dots++;
    size_t stem = n - dots;
    buf[stem] = '\0';
    bool sep = stem && (buf[stem - 1] == ':' || buf[stem - 1] == '/' || lastsep(buf));
    if (dots ? !(sep || stem == 0) : !sep)
        return false;
    memcpy(buf, path, n);
    if (dots)
        buf[n++] = '\\';
    memcpy(buf + n, "*.*", 4);
    return dtafirst(buf, all) == 0;
}
