// The driver: walks each path argument from its top, returning to the start
// drive and directory after each, and ends with the summary block.
#include "kesp.h"

#include <stdio.h>
#include <stdlib.h>

#include "dirutil.h"

RunTotals totals;
char *startdir;

static const char usage[] =
    "kesp version 1.00  Copyright (c) 2026 The kesp authors\n"
    "Usage: kesp /[option] [path...]\n"
    "\t/h,/?\tDisplay usage\n";

void quit(int code)
{
    if (startdir)
        exchdir(startdir);
    exit(code);
}

void dopath(char *path)
{
    char *old = startdir;
    startdir = curdir();
    free(old);
    enterdir(path);
    walkdir();
    enterdir(startdir);
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        static char here[] = ".\\";
        dopath(here);
    } else {
        for (int i = 1; argv[i]; i++) {
            if (isopt(argv[i][0])) {
                fputs(usage, stdout);
                return 1;
            }
            dopath(argv[i]);
        }
    }
    long long kept = totals.nlisted - totals.ndups;
    long long bkept = totals.blisted - totals.bdups;
    printf("\nrem File(s)  %10lld       to %10lld\n"
           "\nrem Size     %10lld bytes to %10lld bytes\n"
           "rem            (%7lldk)     to   (%7lldk)\n",
           (long long)totals.nlisted, kept, (long long)totals.blisted, bkept,
           (long long)(totals.blisted / 1024), bkept / 1024);
    // A script cut short (a full disk) may end inside a name: not a success.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fputs("Can't write the script.\n", stderr);
        return 1;
    }
    return 0;
}
