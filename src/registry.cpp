#include "registry.h"

#include <stdio.h>
#include <stdlib.h>

#include "chars.h"
#include "dirutil.h"
#include "kesp.h"
#include "store/store.h"

static dref here;   // the directory being scanned, once it holds a file
static bool again;  // it was scanned before: overlapping path arguments

static void nomem()
{
    fputs("Memory allocation error.\n", stderr);
    quit(1);
}

void regscan()
{
    here = 0;
    again = false;
}

// Takes the current directory's string once per directory. A directory
// scanned before holds only files met before, none of them a copy.
static void enterhere()
{
#if defined(KESP_NATIVE)
    const char *dir = curpath(); // the host's heap need not hold a copy
#else
    char *dir = curdir(); // the DOS heap's copy: it may not fit
#endif
    here = dirfind(dir);
    again = here != 0;
    if (!here)
        here = diradd(dir);
    // Unquoted, a path the interpreter would split could name other
    // files: a directory whose path holds such a byte (an argument, or the
    // start directory, since the walk never enters one) names none of its own.
    if (!QUOTEPATHS && splitname(dir))
        again = true;
#if !defined(KESP_NATIVE)
    free(dir);
#endif
    if (!here)
        nomem();
}

int regfile(const SearchRec *rec)
{
    if (!here)
        enterhere();
    if (again)
        return REG_SEEN;
    eref m = entfind(rec);
    if (!m) {
        if (!entadd(rec, here))
            nomem();
        return REG_NEW;
    }
    if (entdir(m) == here)
        return REG_SEEN; // the same file listed twice by one search
    if (entreport(m)) {
        // Equal names and sizes: the new record stands for the entry's.
        listline(firstpfx, dirtext(entdir(m)), rec->name);
        totals.blisted += rec->size;
        totals.nlisted++;
    }
    return REG_COPY;
}

const char *regdir()
{
    return dirtext(here);
}
