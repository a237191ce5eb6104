// The entry point of the Windows programs: the command line as UTF-16,
// handed to the core's main (renamed by the build) in the script's code
// page.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "dos/win/names.h"

int kespmain(int argc, char **argv);

int wmain(int argc, wchar_t **wargv)
{
    char **argv = (char **)calloc((size_t)argc + 1, sizeof(char *));
    if (!argv) {
        fputs("Memory allocation error.\n", stderr);
        return 1;
    }
    for (int i = 0; i < argc; i++) {
        // A character the code page lacks becomes its default character,
        // which no Windows path holds: such a path is never found.
        int n = (int)wcslen(wargv[i]);
        unsigned cap = 3u * (unsigned)n + 1;
        argv[i] = (char *)malloc(cap);
        if (!argv[i]) {
            fputs("Memory allocation error.\n", stderr);
            return 1;
        }
        if (!tobytes(wargv[i], n, argv[i], cap))
            tobytes(wargv[i], n, argv[i], cap, LOSSY);
    }
    return kespmain(argc, argv);
}
