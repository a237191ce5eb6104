// The driver: walks each path argument from its top, returning to the start
// drive and directory after each, and ends with the summary block.
#include "kesp.h"
#include "script.h"

#include <stdio.h>
#include <stdlib.h>

#include "dirutil.h"

RunTotals totals;
char *startdir;

static const char usage[] =
    "kesp version 1.00  Copyright (c) 2026 The kesp authors\n" KESP_USAGE;

void quit(int code)
{
    // A failure or a break while the directories are put back ends at once.
    static bool quitting;
    if (!quitting) {
        quitting = true;
        backdirs();
        if (startdir)
            exchdir(startdir);
    }
    exit(code);
}

// A script that did not reach the file whole ends the run at once: what was
// written stays, in whole lines, and is no complete script.
void outcheck()
{
    if (ferror(stdout)) {
        fputs("Can't write the script.\n", stderr);
        quit(1);
    }
}

// Ctrl-C or Ctrl-Break: the run ends as an abort does, back in the start
// directory, the whole lines already written kept, no summary.
static void onbreak()
{
    quit(1);
}

static void dopath(char *path)
{
    char *old = startdir;
    startdir = curdir();
    free(old);
    enterdir(path);
    walkdir();
    backdirs();
    enterdir(startdir);
}

int main(int argc, char **argv)
{
    dosinit();
    setbreak(onbreak);
    if (argc < 2) {
        static char here[] = ".\\";
        dopath(here);
    } else {
        for (int i = 1; argv[i]; i++) {
            if (isopt(argv[i][0])) {
                fputs(usage, stdout);
                fflush(stdout);
                outcheck(); // a usage text the disk had no room for says so
                return 1;
            }
            dopath(argv[i]);
        }
    }
    printsummary(totals.nlisted, totals.ndups, totals.blisted, totals.bdups);
    fflush(stdout);
    outcheck();
    dosdone();
    return 0;
}
