#include "dirutil.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "chars.h"
#include "dos.h"
#include "kesp.h"

int exchdir(char *path)
{
    size_t len = strlen(path);
    // A trailing separator is cut, except after a drive colon ("C:\").
    if (len >= 2 && path[len - 2] != ':' && lastsep(path))
        path[--len] = '\0';
    if (len >= 2 && !islead((unsigned char)path[0]) && path[1] == ':') {
        int drive = foldcase((unsigned char)path[0]) - 'a';
        seldrive(drive);
        if (curdrive() != drive) {
            fputs("Invalid drive.\n", stderr);
            exit(1);
        }
        path += 2;
    }
    if (!*path)
        return 0;
    return setdir(path);
}

void enterdir(char *path)
{
    if (exchdir(path)) {
        fprintf(stderr, "%s: exchdir failed.\n", path);
#if defined(KESP_WIN)
        // CMD passes "C:\data\" as typed, and the C runtime reads its \" as
        // a quote in the argument: no Windows path holds one.
        if (strchr(path, '"'))
            fputs("A backslash before a closing quote makes the quote part of the path:\n"
                  "write it without its trailing backslash, \"C:\\data\", or doubled, "
                  "\"C:\\data\\\\\".\n",
                  stderr);
#endif
        quit(1);
    }
}

char *curdir()
{
    static char buf[DIRCAP];
    buf[0] = (char)('A' + curdrive());
    buf[1] = ':';
    buf[2] = '\\';
    getdir(buf + 3);
    size_t size = strlen(buf) + 1;
    char *dir = (char *)malloc(size);
    if (!dir) {
        fputs("Memory allocation error.\n", stderr);
        exit(1);
    }
    memcpy(dir, buf, size);
    return dir;
}
