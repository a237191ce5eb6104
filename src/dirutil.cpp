#include "dirutil.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "chars.h"
#include "dos/dos.h"
#include "kesp.h"

#if !defined(KESP_POSIX)
// DOS keeps a current directory for every drive, and it outlives the
// program (Windows keeps them in the process's environment, as CMD does):
// each drive the run selects has its directory saved the first time
// ("D:\OLD"), and each one a change succeeded on is put back.
static char *saved[26];  // heap copies, taken when first needed
static uint32_t changed; // drives whose directory the run changed
static int here = -1;    // the drive exchdir last selected; -1: the start drive

static void keepdir(int drive)
{
    here = drive;
    if (saved[drive] || (startdir && drive == startdir[0] - 'A'))
        return; // saved, or the start drive, which startdir holds
    saved[drive] = curdir();
}

// The start drive is selected again after this, with its directory.
void backdirs()
{
    int start = startdir ? startdir[0] - 'A' : -1;
    for (int d = 0; d < 26; d++)
        if (changed >> d & 1 && d != start && saved[d]) {
            seldrive(d);
            setdir(saved[d]);
        }
    changed = 0;
}
#else
// The host has one directory.
static void keepdir(int) {}
void backdirs() {}
#endif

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
            quit(1);
        }
        keepdir(drive);
        path += 2;
    }
    if (!*path)
        return 0;
    if (setdir(path))
        return -1;
#if !defined(KESP_POSIX)
    if (here >= 0)
        changed |= 1u << here;
#endif
    return 0;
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

const char *curpath()
{
    static char buf[DIRCAP];
    buf[0] = (char)('A' + curdrive());
    buf[1] = ':';
    buf[2] = '\\';
    getdir(buf + 3);
    return buf;
}

char *curdir()
{
    const char *buf = curpath();
    size_t size = strlen(buf) + 1;
    char *dir = (char *)malloc(size);
    if (!dir) {
        fputs("Memory allocation error.\n", stderr);
        quit(1);
    }
    memcpy(dir, buf, size);
    return dir;
}
